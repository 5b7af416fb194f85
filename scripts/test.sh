#!/usr/bin/env bash
# Sets up, builds and runs every test with a temporary folder of this run's own
# (TMPDIR), then checks that the tests left nothing under it: no mount, no loop
# device backed by a file under it and no process naming it. Only what lies under
# that folder counts, so other programs' mounts and loop devices on the machine
# neither fail the run nor hide what it left. A clean run removes the folder; one
# that left something keeps it and says what is there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

run_tmp=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/zelpro-test.XXXXXX")")

# Mount points under the folder, deepest last; /proc/self/mountinfo writes space,
# tab, newline and backslash as octal escapes.
mounts_under() {
  local escaped=${run_tmp//\\/\\134}
  escaped=${escaped// /\\040}
  escaped=${escaped//$'\t'/\\011}
  dir="$escaped/" awk 'index($5, ENVIRON["dir"]) == 1 { print $5 }' /proc/self/mountinfo |
    while IFS= read -r point; do printf '%b\n' "$point"; done
}

# Loop devices whose backing file lies under the folder, as "NODE BACKING-FILE";
# the kernel adds " (deleted)" to one whose file was removed.
loops_under() {
  local file backing
  for file in /sys/block/loop*/loop/backing_file; do
    [[ -r $file ]] || continue
    backing=$(<"$file") || continue
    [[ ${backing% (deleted)} == "$run_tmp/"* ]] && echo "/dev/$(basename "$(dirname "$(dirname "$file")")") $backing"
  done
  return 0
}

# Processes whose command line names something under the folder (a FUSE daemon
# of a volume, a program a test started), as "PID COMMAND LINE".
processes_under() {
  local dir cmdline
  for dir in /proc/[0-9]*; do
    cmdline=$(tr '\0' ' ' 2>/dev/null <"$dir/cmdline") || continue
    [[ $cmdline == *"$run_tmp/"* ]] && echo "${dir#/proc/} $cmdline"
  done
  return 0
}

left_behind() { mounts_under; loops_under; processes_under; }

# What a test killed at its time-out (ctest kills it and all it started) could
# not take off: its programs first; then its loop devices, while the kernel still
# names their files under the folder (not once the served disks' mount is
# detached; one still open goes with its last user); then the mounts, deepest first.
take_off_left_behind() {
  local pid _ point node
  while read -r pid _; do kill -TERM "$pid" 2>/dev/null || true; done < <(processes_under)
  for _ in $(seq 20); do
    [[ -z $(processes_under) ]] && break
    sleep 0.5
  done
  while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done < <(processes_under)
  while read -r node _; do losetup -d "$node" 2>/dev/null || true; done < <(loops_under)
  while IFS= read -r point; do
    umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done < <(mounts_under | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-)
  for _ in $(seq 20); do
    [[ -z $(left_behind) ]] && break
    sleep 0.5
  done
}

# Loop devices whose backing file is on a file system mounted nowhere (a mount
# taken off lazily while they held it): the kernel then names the file relative
# to that file system, so nobody can tell whose they are.
loops_on_unmounted() {
  local mounted
  mounted=$(awk '{ print $3 }' /proc/self/mountinfo | sort -u)
  losetup --list --noheadings --output NAME,BACK-MAJ:MIN,BACK-FILE 2>/dev/null |
    while read -r node device backing; do
      grep -qxF "$device" <<<"$mounted" || echo "$node $backing"
    done
}
unmounted_before=$(loops_on_unmounted)

status=0
TMPDIR=$run_tmp ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)" || status=$?

# A daemon of a volume unmounted last ends, and lets go of its loop device, a
# moment after its test: give that time before calling it left behind.
for _ in $(seq 20); do
  [[ -z $(left_behind) ]] && break
  sleep 0.5
done
if [[ -n $(left_behind) ]]; then
  echo "test: the tests left these behind under $run_tmp (taken off; its files kept for a look):" >&2
  left_behind >&2
  take_off_left_behind
  if [[ -n $(left_behind) ]]; then
    echo "test: these could not be taken off:" >&2
    left_behind >&2
  fi
  status=1
else
  rm -rf --one-file-system "$run_tmp"
fi
appeared=$(comm -13 <(sort <<<"$unmounted_before") <(loops_on_unmounted | sort) | sed '/^$/d')
if [[ -n $appeared ]]; then
  echo "test: note: these loop devices appeared during the run over a file system mounted nowhere; whose they are cannot be told:" >&2
  echo "$appeared" >&2
fi
exit "$status"
