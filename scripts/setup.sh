#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test it. Quick when
# they are already there: apt is only called for what is missing.
#   scripts/setup.sh [--kernel-test]
# --kernel-test adds what only the kernel test (scripts/kernel-test.sh) needs: the
# kernel it boots, qemu and the tools that make and run its initramfs.
set -euo pipefail

kernel_test=0
case "${1-}" in
  '') ;;
  --kernel-test) kernel_test=1 ;;
  *) echo "setup: unknown argument $1 (only --kernel-test)" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  libgl-dev
  libgtest-dev libgmock-dev
  libudev-dev libfuse3-dev fuse3
  dosfstools mtools fdisk fusefat ntfs-3g libxml2-utils xxd
  fonts-wqy-zenhei
  xvfb imagemagick xdotool x11-utils
  python3
)
if ((kernel_test)); then
  packages+=(linux-image-amd64 qemu-system-x86 busybox-static cpio kmod udev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
