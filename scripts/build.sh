#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR): every target, or only those given
# with --target NAME (as often as needed). Other arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
configure=()
targets=()
while (($#)); do
  case "$1" in
    --target)
      (($# >= 2)) || { echo "build: --target needs a name" >&2; exit 2; }
      targets+=(--target "$2"); shift 2 ;;
    *) configure+=("$1"); shift ;;
  esac
done
cmake -S . -B "$build_dir" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" "${targets[@]}"
