#!/usr/bin/env bash
# Sets up, builds and starts the program on a simulated host of several devices.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
if [[ ! -x build/zelpro ]]; then
  echo "run: the program is not part of this build yet; the libraries and tests are (see scripts/test.sh)." >&2
  exit 1
fi
exec build/zelpro "$@"
