#!/usr/bin/env bash
# Sets up, builds and starts the program on a simulated host of several devices
# (sim/farm16.conf). Arguments, when given, are the program's own instead, e.g.
# "--sim other.conf"; arguments without --sim start it on the real devices.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only the program and what it starts or loads; scripts/test.sh builds the tests and benchmarks.
bash scripts/build.sh --target zelpro_program
program=${BUILD_DIR:-build}/zelpro
if [[ ! -x $program ]]; then
  echo "run: $program was not built; see the build output above." >&2
  exit 1
fi
# A first start gets the sample settings (image, firmware list, flash lists, steps);
# an existing config.xml is never touched.
config=$(dirname "$program")/config.xml
if [[ ! -e $config ]]; then
  "$(dirname "$program")/zelpro-sample-config" --out "$config" --data data \
    || echo "run: starting without the sample config.xml" >&2
fi
if (($# == 0)); then
  set -- --sim sim/farm16.conf
fi
exec "$program" "$@"
