#!/usr/bin/env bash
# Boots the installed Debian kernel in qemu and runs the kernel tests inside (or the
# command given after --), then prints their result and the exit status.
#
#   scripts/kernel-test.sh [--build DIR] [--devices N] [--timeout SECONDS] [--no-build] [-- COMMAND ...]
#
# The VM starts from a small initramfs (Debian's static busybox and the modules that
# mount 9p), then mounts this machine's /usr read-only over 9p, so every program and
# library of the host is there at its usual path, and the project tree read-only at its
# own path, so the build's compiled-in paths hold. /tmp and /run are tmpfs. udevd runs,
# and the USB gadget stack is loaded with dummy_hcd giving N controllers. The command
# runs as root in the project folder; its exit status is this script's. The VM is
# killed when the script ends, whatever way it ends, and after --timeout seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir=${BUILD_DIR:-build}
devices=6
limit=2400
do_build=1
command=()
while (($#)); do
  case "$1" in
    --build) build_dir=$2; shift 2 ;;
    --devices) devices=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --) shift; command=("$@"); break ;;
    *) echo "kernel-test: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ "$devices" =~ ^[1-9][0-9]?$ ]] || { echo "kernel-test: --devices takes 1 to 99" >&2; exit 2; }
[[ "$limit" =~ ^[1-9][0-9]*$ ]] || { echo "kernel-test: --timeout takes whole seconds" >&2; exit 2; }
build_abs=$(cd "$root" && mkdir -p "$build_dir" && cd "$build_dir" && pwd)
((${#command[@]})) || command=(bash "$root/tests/kernel/vm-tests.sh" "$build_abs")

bash scripts/setup.sh --kernel-test
if ((do_build)); then
  # Only what runs in the VM: the gadget, the production test and the programs they start.
  cmake -S . -B "$build_abs" -G Ninja >/dev/null
  cmake --build "$build_abs" --parallel "$(nproc)" --target zelpro-gadget linux_production_tests
fi

# The newest installed kernel with its modules.
kernel=$(find /boot -maxdepth 1 -name 'vmlinuz-*' | sort -V | tail -n 1)
release=${kernel#/boot/vmlinuz-}
modules=/lib/modules/$release
if [[ -z "$kernel" || ! -d "$modules" ]]; then
  echo "kernel-test: no kernel with modules in /boot and /lib/modules (linux-image-amd64)" >&2
  exit 1
fi
case "$root" in
  /usr|/usr/*|/proc|/proc/*|/sys|/sys/*|/dev|/dev/*|/tmp|/run) echo "kernel-test: the project cannot live under $root" >&2; exit 1 ;;
esac

work=$(mktemp -d /tmp/zelpro-kernel-test.XXXXXX)
qemu_pid= # the time-out wrapper around qemu; qemu writes its own pid to $work/qemu.pid
# Stops the VM: qemu itself (a KILL of the wrapper would leave it running), then the wrapper.
stop_vm() {
  local pids=() pid
  if [[ -s "$work/qemu.pid" ]]; then
    pid=$(<"$work/qemu.pid")
    [[ "$pid" =~ ^[0-9]+$ && "$(cat "/proc/$pid/comm" 2>/dev/null)" == qemu* ]] && pids+=("$pid")
  fi
  [[ -n "$qemu_pid" ]] && pids+=("$qemu_pid")
  ((${#pids[@]})) || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.5
  done
  kill -9 "${pids[@]}" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
  rm -f "$work/qemu.pid"
  qemu_pid=
}
cleanup() {
  stop_vm
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- the initramfs ----
initrd=$work/initrd
mkdir -p "$initrd"/{proc,sys,dev,usr,tmp,run,etc,root,modules,mnt}
cp /bin/busybox "$initrd/busybox"
for link in bin sbin lib lib64; do ln -s "usr/$link" "$initrd/$link"; done
# 9p over virtio and what it needs, in the order modprobe would load them.
: >"$initrd/modules/order"
for m in virtio_pci 9pnet_virtio 9p; do
  modprobe -S "$release" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r file; do
  cp "$file" "$initrd/modules/"
  basename "$file" >>"$initrd/modules/order"
done
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$initrd/etc/passwd"
printf 'root:x:0:\ndisk:x:6:\ncdrom:x:24:\n' >"$initrd/etc/group"
ln -s /proc/self/mounts "$initrd/etc/mtab"
[[ -f /etc/ld.so.cache ]] && cp /etc/ld.so.cache "$initrd/etc/"
# Programs such as awk are links through the alternatives.
[[ -d /etc/alternatives ]] && cp -a /etc/alternatives "$initrd/etc/"
printf '#!/bin/bash\ncd %q\n%s\n' "$root" "$(printf '%q ' "${command[@]}")" >"$initrd/job.sh"

cat >"$initrd/init" <<EOF
#!/busybox sh
b=/busybox
\$b mount -t proc proc /proc
\$b mount -t sysfs sysfs /sys
\$b mount -t devtmpfs devtmpfs /dev
echo "zelpro-kernel-test: init" >/dev/console
result() { echo "zelpro-kernel-test: exit \$1" >/dev/console; \$b sync; \$b poweroff -f; }
fail() { echo "zelpro-kernel-test: the VM could not be set up: \$1" >/dev/console; result 1; }
for m in \$(\$b cat /modules/order); do \$b insmod /modules/\$m || fail "module \$m"; done
opts=trans=virtio,version=9p2000.L,ro,msize=262144
\$b mount -t 9p -o \$opts,cache=loose usr /usr || fail "/usr over 9p"
# The scratch file systems first: a project under /tmp or /run is mounted on top of them.
\$b mount -t tmpfs -o mode=1777 scratch /tmp
\$b mount -t tmpfs -o mode=755 run /run
\$b mkdir -p $(printf %q "$root")
\$b mount -t 9p -o \$opts project $(printf %q "$root") || fail "the project over 9p"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin HOME=/root LANG=C.UTF-8 TMPDIR=/tmp
/usr/lib/systemd/systemd-udevd --daemon >/dev/null 2>&1 || fail "udevd"
modprobe configfs && \$b mount -t configfs none /sys/kernel/config || fail "configfs"
for m in libcomposite usb_f_fs usb-storage sd_mod sr_mod sg loop fuse; do modprobe \$m || fail "module \$m"; done
modprobe dummy_hcd num=$devices || fail "dummy_hcd"
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle --timeout=30
bash /job.sh </dev/null >/dev/console 2>&1
result \$?
EOF
chmod +x "$initrd/init" "$initrd/job.sh"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# ---- the VM ----
log=$work/console.log
boot() { # ACCEL LIMIT: runs the VM, its console into $log and onto stdout
  local machine=(-machine q35,accel=tcg -cpu max)
  [[ $1 == kvm ]] && machine=(-machine q35,accel=kvm -cpu host)
  : >"$log"
  timeout --kill-after=10 "$2" qemu-system-x86_64 "${machine[@]}" -m 3072 -smp 4 \
    -nodefaults -no-reboot -display none -monitor none -serial stdio -pidfile "$work/qemu.pid" \
    -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
    -fsdev local,id=usr,path=/usr,security_model=none,readonly=on -device virtio-9p-pci,fsdev=usr,mount_tag=usr \
    -fsdev "local,id=project,path=$root,security_model=none,readonly=on" \
    -device virtio-9p-pci,fsdev=project,mount_tag=project \
    </dev/null >"$log" 2>&1 &
  qemu_pid=$!
  tail -n +1 -f --pid="$qemu_pid" "$log" | tr -d '\r' &
}
# Nested KVM can hang in the guest's first steps; a VM whose init does not speak
# within the probe time is started again under plain emulation.
accel=tcg
[[ -r /dev/kvm && -w /dev/kvm && ${ZELPRO_VM_ACCEL:-auto} != tcg ]] && accel=kvm
started=$(date +%s)
echo "kernel-test: booting $release ($accel), $devices USB controllers, limit ${limit}s"
boot "$accel" "$limit"
if [[ $accel == kvm ]]; then
  for _ in $(seq 1 40); do
    grep -q '^zelpro-kernel-test: init' "$log" && break
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.5
  done
  if ! grep -q '^zelpro-kernel-test: init' "$log"; then
    stop_vm
    wait || true
    echo "kernel-test: the VM did not start under KVM; booting under plain emulation"
    boot tcg $((limit - ($(date +%s) - started)))
  fi
fi
wait "$qemu_pid" || true
qemu_pid=
wait || true

status=$(tr -d '\r' <"$log" | sed -n 's/^zelpro-kernel-test: exit \([0-9]*\)$/\1/p' | tail -n 1)
if [[ -z "$status" ]]; then
  echo "kernel-test: FAILED: the VM ended without a result (time-out after ${limit}s or a crash)" >&2
  exit 1
fi
case "$status" in
  0) echo "kernel-test: passed" ;;
  *) echo "kernel-test: FAILED with exit status $status" >&2 ;;
esac
exit "$status"
