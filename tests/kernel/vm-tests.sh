#!/usr/bin/env bash
# The kernel tests, run inside the VM of scripts/kernel-test.sh as root: BUILD is the
# build folder. Exits non-zero when any of them fails.
set -uo pipefail
build=${1:?usage: vm-tests.sh BUILD}
failed=0
check() { # NAME COMMAND...: runs one test and tells its result
  local name=$1
  shift
  echo "== $name"
  if "$@"; then echo "== $name: passed"; else echo "== $name: FAILED"; failed=1; fi
}

# The rig itself: one dummy controller per device and the drivers a factory PC uses.
rig() {
  local udcs
  udcs=$(ls /sys/class/udc | wc -l)
  ((udcs >= 4)) || { echo "only $udcs USB device controllers"; return 1; }
  for m in usb_storage sd_mod sr_mod sg usb_f_fs libcomposite dummy_hcd fuse loop; do
    [[ -d /sys/module/$m ]] || { echo "module $m is not loaded"; return 1; }
  done
  [[ -c /dev/fuse ]] || { echo "no /dev/fuse"; return 1; }
}
check rig rig

exit "$failed"
