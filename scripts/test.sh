#!/usr/bin/env bash
# Sets up, builds and runs every test, then checks that the tests released every
# loop device and FUSE mount they made.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

count_loops() { losetup -a 2>/dev/null | wc -l; }
count_fuse_mounts() { grep -c ' fuse' /proc/mounts || true; }
loops_before=$(count_loops)
mounts_before=$(count_fuse_mounts)

status=0
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)" || status=$?

loops_after=$(count_loops)
mounts_after=$(count_fuse_mounts)
if ((loops_after > loops_before || mounts_after > mounts_before)); then
  echo "test: loop devices ($loops_before -> $loops_after) or FUSE mounts ($mounts_before -> $mounts_after) were left behind:" >&2
  losetup -a >&2 || true
  grep ' fuse' /proc/mounts >&2 || true
  status=1
fi
exit "$status"
