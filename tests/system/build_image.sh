#!/bin/bash
# Builds the guest of the 32-bit system tests: Debian bookworm for i386 from
# Debian's packages only (debootstrap), with systemd as init, the 686-pae
# kernel and its initramfs, the packages of packages.list, and the agent that
# runs a handed-in script once boot has finished (guest/). The result is a
# qcow2 image (the base of each run's copy-on-write overlay) with the kernel
# and initramfs beside it, for qemu to boot directly.
#
# The image is cached below $VARO_GUEST_CACHE (/var/cache/varo-i386-guest),
# in a folder named by a hash of the package list, this script and the
# agent's files: a second run finds it and builds nothing. --rebuild builds
# it again. The last line printed is the image's folder.
#
# This machine's kernel may not run i386 programs, so debootstrap's second
# stage and the image's setup run in a user namespace of their own that
# registers qemu-i386-static in a binfmt_misc instance of its own (Linux 6.7
# or later): nothing is registered on this machine, and the registration
# ends with the namespace.
#
# Usage: build_image.sh [--rebuild]   (as root)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cache=${VARO_GUEST_CACHE:-/var/cache/varo-i386-guest}
mirror=${VARO_GUEST_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
disk_size=8G
rebuild=0
[ "${1:-}" = --rebuild ] && rebuild=1

# What this machine needs to build the image (not part of the test command's
# dependencies: scripts/install-deps.sh leaves them out).
host_packages=(debootstrap qemu-user-static qemu-utils e2fsprogs)
install_host_packages() {
    local missing=() p
    for p in "${host_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The cache key: everything that decides what the image holds.
image_key() {
    cat "$here/packages.list" "$here/build_image.sh" "$here"/guest/* | sha256sum | cut -c1-16
}

# guest_packages: the package list without its comments and blank lines,
# comma-separated as debootstrap takes it.
guest_packages() {
    sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$here/packages.list" | paste -sd,
}

# i386_root ROOT COMMAND...: COMMAND chrooted into ROOT, in new user, mount
# and pid namespaces, with qemu registered for i386 programs there only. The
# user namespace maps every id onto the same id of this machine, so the
# files it writes belong to whom they say. Its first process waits until the
# map is written before it starts the rest.
I386_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
I386_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
i386_root() {
    local root=$1 emulator
    shift
    emulator=$(command -v qemu-i386-static)
    unshare --user bash -c 'until grep -q . /proc/self/uid_map; do sleep 0.02; done; exec "$@"' _ \
        unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
        bash -c 'set -e
            mount -t binfmt_misc varo-binfmt /proc/sys/fs/binfmt_misc
            printf ":varo-i386:M::%s:%s:%s:FP" "$1" "$2" "$3" >/proc/sys/fs/binfmt_misc/register
            root=$4
            shift 4
            exec chroot "$root" "$@"' _ "$I386_MAGIC" "$I386_MASK" "$emulator" "$root" "$@" &
    local first=$! mapped=0 own
    own=$(readlink /proc/self/ns/user)
    for _ in $(seq 200); do
        if [ "$(readlink "/proc/$first/ns/user" 2>/dev/null)" != "$own" ]; then
            echo '0 0 4294967295' >"/proc/$first/gid_map" &&
                echo '0 0 4294967295' >"/proc/$first/uid_map" && mapped=1
            break
        fi
        sleep 0.05
    done
    if [ $mapped -eq 0 ]; then
        kill -KILL "$first" 2>/dev/null
        wait "$first"
        echo "no user namespace for the i386 root" >&2
        return 1
    fi
    # The first process has become the inner unshare, whose end (the exit
    # trap's SIGKILL) ends every process of the namespace (--kill-child).
    waited "$first"
}

# waited PID: waits for the background process PID, which the exit trap ends
# if this script ends first (a signal is acted on while waiting, not only
# once a foreground command has ended).
child=
waited() {
    child=$1
    local status=0
    wait "$child" || status=$?
    child=
    return $status
}

# initramfs_modules ROOT: the initramfs holds only what this guest boots from
# (virtio disks, ext4), loaded before the root is looked for: built through
# an emulator, one with every storage driver (MODULES=most) takes many
# minutes. Written before the kernel's
# package is set up, which builds it.
initramfs_modules() {
    local root=$1
    mkdir -p "$root/etc/initramfs-tools/conf.d" "$root/etc/initramfs-tools/hooks"
    echo MODULES=list >"$root/etc/initramfs-tools/conf.d/varo-guest.conf"
    cat >"$root/etc/initramfs-tools/hooks/varo-guest" <<'HOOK'
#!/bin/sh
[ "$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
for module in virtio_pci virtio_blk crc32c_generic ext4; do
    force_load "$module"
done
HOOK
    chmod 0755 "$root/etc/initramfs-tools/hooks/varo-guest"
}

# setup ROOT: what the image holds besides the packages. No network, no
# services the tests do not need at boot (PostgreSQL is started by the
# scenarios that want it), the serial console, and the agent.
setup() {
    local root=$1 name
    echo varo-guest >"$root/etc/hostname"
    printf '127.0.0.1 localhost\n127.0.1.1 varo-guest\n::1 localhost\n' >"$root/etc/hosts"
    printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$root/etc/fstab"
    # No password for root on the serial console, for a look by hand.
    sed -i 's/^root:[^:]*:/root::/' "$root/etc/shadow"
    install -m 0755 "$here/guest/varo-guest-agent" "$root/usr/local/sbin/varo-guest-agent"
    install -m 0644 "$here/guest/varo-guest-agent.service" "$root/etc/systemd/system/"
    mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
    ln -sf /etc/systemd/system/varo-guest-agent.service \
        "$root/etc/systemd/system/multi-user.target.wants/varo-guest-agent.service"
    for name in postgresql.service postgresql@.service apt-daily.timer apt-daily-upgrade.timer \
        e2scrub_all.timer e2scrub_reap.service fstrim.timer systemd-timesyncd.service; do
        ln -sf /dev/null "$root/etc/systemd/system/$name"
    done
    # Clock and time zone: the guest starts on UTC; the tests set both.
    ln -sf /usr/share/zoneinfo/Etc/UTC "$root/etc/localtime"
    echo Etc/UTC >"$root/etc/timezone"
    rm -f "$root"/var/cache/apt/archives/*.deb
}

build() {
    local dir=$1 work=$2 started=$SECONDS
    echo "== debootstrap, first stage (downloads every package)"
    debootstrap --arch=i386 --foreign --variant=minbase --include="$(guest_packages)" \
        "$suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 &
    waited $! || { tail -n 30 "$work/debootstrap.log"; return 1; }
    echo "   $(($(date +%s) - build_start)) s"
    echo "== debootstrap, second stage (i386 programs through qemu-i386-static)"
    initramfs_modules "$work/root"
    # A user namespace cannot make device nodes: debootstrap then skips its
    # check that it can, as in an lxc container (the first stage made the
    # nodes, as root of this machine).
    i386_root "$work/root" env container=lxc /debootstrap/debootstrap --second-stage \
        >>"$work/debootstrap.log" 2>&1 ||
        { tail -n 30 "$work/debootstrap.log"; return 1; }
    echo "   $(($(date +%s) - build_start)) s"
    echo "== setup"
    setup "$work/root"
    local kernel
    kernel=$(ls "$work/root"/boot/vmlinuz-* | sort -V | tail -n 1)
    [ -f "$work/root/boot/initrd.img-${kernel#*/vmlinuz-}" ] || {
        echo "no initramfs beside $kernel" >&2
        return 1
    }
    cp "$kernel" "$work/vmlinuz"
    cp "$work/root/boot/initrd.img-${kernel#*/vmlinuz-}" "$work/initrd.img"
    dpkg-query --admindir="$work/root/var/lib/dpkg" -W -f '${Package} ${Version} ${Architecture}\n' \
        >"$work/manifest"
    echo "== file system image"
    truncate -s "$disk_size" "$work/root.raw"
    mkfs.ext4 -q -F -L varo-root -d "$work/root" "$work/root.raw"
    qemu-img convert -f raw -O qcow2 "$work/root.raw" "$work/base.qcow2"
    rm -f "$work/root.raw"
    rm -rf "$work/root"
    {
        echo "built: $(date -u +%FT%TZ) in $((SECONDS - started)) s"
        echo "kernel: ${kernel##*/}"
        echo "packages: $(wc -l <"$work/manifest")"
        echo "image: $(qemu-img info --output=json "$work/base.qcow2" | sed -n 's/.*"actual-size": \([0-9]*\).*/\1/p') bytes"
    } >"$work/about"
    cat "$work/about"
}

install_host_packages
key=$(image_key)
dir=$cache/$key
if [ $rebuild -eq 0 ] && [ -f "$dir/complete" ]; then
    echo "guest image $key: cached"
    echo "$dir"
    exit 0
fi
mkdir -p "$cache"
work=$(mktemp -d "$cache/.build.XXXXXX")
# A failed or interrupted build leaves nothing behind.
cleanup() {
    [ -z "$child" ] || kill -KILL "$child" 2>/dev/null
    wait
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
build_start=$(date +%s)
echo "building guest image $key in $work"
build "$dir" "$work"
touch "$work/complete"
rm -rf "$dir"
mv "$work" "$dir"
echo "guest image $key built in $(($(date +%s) - build_start)) s"
echo "$dir"
