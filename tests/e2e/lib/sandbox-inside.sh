# shellcheck shell=bash
# First process of a sandbox (see sandbox.sh): lays out the stand-in
# installation, then runs the scenario script given as $1.
set -eu
lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
template=$(cd "$lib_dir/../../../sandbox" && pwd)

ip link set lo up
mount -t tmpfs -o mode=0755 sandbox-opt /opt
mkdir -p /opt/kelp /opt/KelpLabs/Amberdock
cp -a "$template/varo" /opt/kelp/varo
# The log folder is empty in the tree, so a fresh clone does not have it.
mkdir -p /opt/kelp/varo/log
cp -a "$template/Amberdock/bin" /opt/KelpLabs/Amberdock/bin
mkdir -p /opt/sandbox/init.d
cp -a "$template/init.d/." /opt/sandbox/init.d/
mount --bind /opt/sandbox/init.d /etc/init.d
mount -t tmpfs -o mode=1777 sandbox-shm /dev/shm
if [ -n "${VARO_BIN_DIR:-}" ] && [ -x "$VARO_BIN_DIR/sandbox/varomgr" ]; then
    cp "$VARO_BIN_DIR/sandbox/varomgr" /opt/kelp/varo/bin/varomgr
fi
if [ -n "${VARO_EMULATOR:-}" ]; then
    # The build's programs run through the emulator, registered here only: a
    # binfmt_misc instance of this sandbox's user namespace, gone with it. The
    # F flag opens the emulator now, so it works in any mount namespace; P
    # passes the program's own argv[0].
    mount -t binfmt_misc sandbox-binfmt /proc/sys/fs/binfmt_misc
    printf ':varo-i386:M::%s:%s:%s:FP' "$I386_MAGIC" "$I386_MASK" "$VARO_EMULATOR" \
        >/proc/sys/fs/binfmt_misc/register
    # An emulated process's /proc/PID/exe names the emulator, which would hide
    # the manager from the watchdog and the scripts (they look for an
    # executable named varomgr); the manager is a stand-in, so it runs as a
    # program of the host.
    cp "$VARO_HOST_TOOLS/varomgr" /opt/kelp/varo/bin/varomgr
fi

scenario=$1
shift
set +eu
source "$lib_dir/sandbox.sh"
# shellcheck disable=SC1090 # the scenario is named at run time
source "$scenario" "$@"
