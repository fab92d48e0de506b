#!/bin/bash
# Boots the i386 guest (build_image.sh) under qemu-system-i386 (software
# emulation: one processor, 1 GiB), runs one script inside once boot has
# finished, and brings back what it left. Each run boots a fresh
# copy-on-write overlay of the cached image, so the image never changes.
#
# HANDIN_DIR is handed in as a tar archive on a second, read-only disk; the
# guest's agent unpacks it and runs its run.sh (guest/varo-guest-agent). The
# agent writes a tar archive of the results on a third disk and powers off;
# OUT_DIR then holds output.log (run.sh's output), status (its exit status),
# files/ (what it left in $VARO_OUT), boot.txt, journal.txt (the boot's
# journal) and console.log (the serial console).
#
# The whole run, boot to power-off, has one time limit (VARO_GUEST_LIMIT
# seconds, default 3600), boot alone VARO_GUEST_BOOT_LIMIT (600); the script
# gets what is left less VARO_GUEST_MARGIN (120) for writing the results.
# qemu is ended when the run ends for any reason (a limit, a failure,
# Ctrl-C), and the overlay and disks are removed.
#
# OUT_DIR is emptied before the run, as root, so it must be a folder this
# script made: it leaves a marker file (.varo-guest-out) in the folders it
# makes or is given empty, and refuses one that holds files but no marker, so
# that a mistyped OUT_DIR cannot empty a folder of someone else's.
#
# Usage: run_guest.sh IMAGE_DIR HANDIN_DIR OUT_DIR
# Exit status: run.sh's, or 2 when the guest brought back no results or
# OUT_DIR was refused.
set -eu
image=$(cd "${1:?usage: run_guest.sh IMAGE_DIR HANDIN_DIR OUT_DIR}" && pwd)
handin=$(cd "${2:?usage: run_guest.sh IMAGE_DIR HANDIN_DIR OUT_DIR}" && pwd)
out=${3:?usage: run_guest.sh IMAGE_DIR HANDIN_DIR OUT_DIR}
limit=${VARO_GUEST_LIMIT:-3600}
boot_limit=${VARO_GUEST_BOOT_LIMIT:-600}
margin=${VARO_GUEST_MARGIN:-120}
out_size=${VARO_GUEST_OUT_SIZE:-512M}
out_marker=.varo-guest-out
started=$SECONDS

# prepare_out: OUT_DIR made, or emptied when it bears the marker; refused
# when it holds anything else. First of all, so that a wrong OUT_DIR is
# told before anything is installed or booted.
prepare_out() {
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    if [ -f "$out/$out_marker" ]; then
        find "$out" -mindepth 1 -maxdepth 1 ! -name "$out_marker" -exec rm -rf {} +
    elif [ -n "$(ls -A "$out")" ]; then
        echo "refusing OUT_DIR $out: it holds files and no $out_marker, so" \
            "run_guest.sh did not make it; name a new or empty folder" >&2
        exit 2
    fi
    : >"$out/$out_marker"
}
prepare_out
[ -f "$image/complete" ] || { echo "no guest image in $image (build_image.sh)" >&2; exit 2; }
[ -f "$handin/run.sh" ] || { echo "no run.sh in $handin" >&2; exit 2; }

host_packages=(qemu-system-x86 qemu-utils)
for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${host_packages[@]}"
    break
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/varo-guest-run.XXXXXX")
qemu_pid=

# stop_qemu: qemu ends at once (the guest's disks are thrown away anyway).
stop_qemu() {
    [ -n "$qemu_pid" ] || return 0
    if kill -0 "$qemu_pid" 2>/dev/null; then
        kill -TERM "$qemu_pid" 2>/dev/null
        for _ in $(seq 50); do
            kill -0 "$qemu_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$qemu_pid" 2>/dev/null
    fi
    wait "$qemu_pid" 2>/dev/null
    qemu_pid=
}
cleanup() {
    set +e
    stop_qemu
    [ -f "$work/console.log" ] && cp "$work/console.log" "$out/console.log"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

# The disks: the overlay (vda), the hand-in archive (vdb, serial varo-in)
# and an empty output disk (vdc, serial varo-out); their slots on the PCI
# bus, in that order, give the kernel's names.
qemu-img create -q -f qcow2 -b "$image/base.qcow2" -F qcow2 "$work/overlay.qcow2"
echo $((limit - boot_limit - margin > 60 ? limit - boot_limit - margin : 60)) >"$work/limit"
tar -cf "$work/in.raw" -C "$handin" . -C "$work" limit
truncate -s "$out_size" "$work/out.raw"

# What the guest's console has said since the last call: during boot the
# agent's lines, then everything (the kernel is quiet, the agent's script
# writes there).
console_seen=0
console_lines() {
    local lines
    lines=$(wc -l <"$work/console.log" 2>/dev/null || echo 0)
    [ "$lines" -gt "$console_seen" ] || return 0
    sed -n "$((console_seen + 1)),${lines}p" "$work/console.log" | tr -d '\r' |
        if [ "${1:-}" = all ]; then sed 's/^/   | /'; else sed -n 's/.*\(varo-guest: .*\)/   \1/p'; fi
    console_seen=$lines
}
qemu_running() { kill -0 "$qemu_pid" 2>/dev/null; }

: >"$work/console.log"
echo "== booting the i386 guest ($(cat "$image/about" | sed -n 's/^kernel: //p'), limit ${limit} s)"
qemu-system-i386 -machine pc,accel=tcg -cpu max -smp 1 -m 1024 \
    -nodefaults -display none -no-reboot -monitor none \
    -chardev file,id=console,path="$work/console.log" -serial chardev:console \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 loglevel=3 panic=-1 systemd.show_status=false" \
    -drive file="$work/overlay.qcow2",if=none,id=root,format=qcow2 \
    -device virtio-blk-pci,drive=root,addr=0x4 \
    -drive file="$work/in.raw",if=none,id=in,format=raw,readonly=on \
    -device virtio-blk-pci,drive=in,serial=varo-in,addr=0x5 \
    -drive file="$work/out.raw",if=none,id=out,format=raw \
    -device virtio-blk-pci,drive=out,serial=varo-out,addr=0x6 \
    -nic none </dev/null >"$work/qemu.log" 2>&1 &
qemu_pid=$!
boot_started=$SECONDS

# Boot: until the agent says it is ready.
ready=
while qemu_running && ((SECONDS - boot_started < boot_limit)); do
    console_lines
    if grep -q 'varo-guest: ready' "$work/console.log" 2>/dev/null; then
        ready=$((SECONDS - boot_started))
        break
    fi
    sleep 1
done
if [ -z "$ready" ]; then
    cat "$work/qemu.log" >&2
    tail -n 40 "$work/console.log" | tr -d '\r' >&2
    if qemu_running; then
        echo "the guest was not ready within $boot_limit s" >&2
    else
        echo "the guest ended before it was ready" >&2
    fi
    exit 2
fi
echo "   boot to ready: $ready s"

# The script, the results and power-off, within what is left of the limit.
while qemu_running && ((SECONDS - started < limit)); do
    console_lines all
    sleep 1
done
console_lines all
if qemu_running; then
    echo "the guest did not power off within the time limit of $limit s" >&2
    stop_qemu
fi
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=
if ! tar -xf "$work/out.raw" -C "$out" 2>/dev/null || [ ! -f "$out/status" ]; then
    tail -n 40 "$work/console.log" | tr -d '\r' >&2
    echo "the guest brought back no results" >&2
    exit 2
fi
status=$(cat "$out/status")
echo "== the guest's run.sh ended with status $status; boot to ready $ready s," \
    "whole run $((SECONDS - started)) s; results in $out"
exit "$status"
