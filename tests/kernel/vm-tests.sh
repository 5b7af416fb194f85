#!/usr/bin/env bash
# The kernel tests, run inside the VM of scripts/kernel-test.sh as root: BUILD is the
# build folder. Exits non-zero when any of them fails.
set -uo pipefail
build=${1:?usage: vm-tests.sh BUILD}
here=$(cd "$(dirname "$0")" && pwd)
farm=$here/kernel_farm.conf
run=/tmp/run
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
  ((udcs >= 6)) || { echo "only $udcs USB device controllers"; return 1; }
  for m in usb_storage sd_mod sr_mod sg usb_f_fs libcomposite dummy_hcd fuse loop; do
    [[ -d /sys/module/$m ]] || { echo "module $m is not loaded"; return 1; }
  done
  [[ -c /dev/fuse ]] || { echo "no /dev/fuse"; return 1; }
}

# The block node (sdX, srN) of a device's unit by its USB serial and type.
node_of() { # SERIAL disk|rom
  lsblk -ndo NAME,SERIAL,TYPE | awk -v s="$1" -v t="$2" '$2 == s && $3 == t { print $1; exit }'
}

# Every device of the farm is a USB disk of the kernel, KV2208 k1 with its CD-ROM too.
gadget_up() {
  "$build/zelpro-gadget" --farm "$farm" --run-folder "$run" &
  for _ in $(seq 1 60); do
    [[ -f $run/gadget.ready ]] && break
    sleep 0.5
  done
  [[ -f $run/gadget.ready ]] || { echo "zelpro-gadget did not come up"; return 1; }
  local serial missing=1
  for _ in $(seq 1 60); do
    udevadm settle --timeout=10
    missing=0
    for serial in KERNK1 KERNK2 KERNK3 KERNK4 KERNK5 KERNK6; do
      [[ -n $(node_of "$serial" disk) ]] || missing=1
    done
    [[ -n $(node_of KERNK1 rom) ]] || missing=1
    ((missing)) || break
    sleep 1
  done
  lsblk -o NAME,SIZE,TYPE,VENDOR,MODEL,SERIAL
  ((!missing)) || { echo "not every device came up as a disk"; return 1; }
}

# What the kernel writes to a disk lands in the device's disk.img, and reads back;
# the CD-ROM unit shows the bridge's flash from its CD-ROM offset.
gadget_io() {
  local disk rom
  disk=/dev/$(node_of KERNK2 disk)
  rom=/dev/$(node_of KERNK1 rom)
  head -c 1048576 /dev/urandom >/tmp/pattern
  dd if=/tmp/pattern of="$disk" bs=64k seek=64 oflag=direct status=none || return 1
  cmp -n 1048576 /tmp/pattern "$run/k2/disk.img" 0 4194304 || return 1
  dd if="$disk" bs=64k skip=64 count=16 iflag=direct status=none | cmp - /tmp/pattern || return 1
  dd if="$rom" bs=2048 iflag=direct status=none >/tmp/cdrom || return 1
  [[ $(stat -c %s /tmp/cdrom) == 1048576 ]] || { echo "CD-ROM of $(stat -c %s /tmp/cdrom) bytes"; return 1; }
  cmp -n 1048576 /tmp/cdrom "$run/k1/flash.bin" 0 131072
}

# The production run on the Linux platform over the kernel's drivers.
production() {
  ZELPRO_KERNEL_RUN=$run "$build/tests/linux_production_tests" --gtest_brief=1
}

check rig rig
check gadget-up gadget_up
((failed)) || check gadget-io gadget_io
((failed)) || check production production

exit "$failed"
