# shellcheck shell=bash
# Running the scenarios against a build for another architecture than the
# host's: a 32-bit (i386) build on an x86_64 host. Sourced by run-all.sh,
# outside the sandboxes.
#
# foreign_build_prepare BIN_DIR TOOLS_DIR
#   Nothing to do for a build of the host's own architecture. For an i386
#   build it lays out in TOOLS_DIR what the sandboxes need besides the build
#   and exports VARO_HOST_TOOLS=TOOLS_DIR:
#   - lib/<multiarch>/libsleepfix.so for both architectures, so that
#     LD_PRELOAD="TOOLS_DIR/\$LIB/libsleepfix.so" gives every process the
#     sleep shim of its own architecture (the dynamic loader puts
#     lib/i386-linux-gnu or lib/x86_64-linux-gnu in place of $LIB);
#   - clockhandoff (clockhandoff.c), which starts a program of the build
#     under the 64-bit faketime wrapper;
#   - when this kernel cannot run i386 programs itself, or runs them only
#     through an emulator registered on the host: varomgr built for the
#     host, and VARO_EMULATOR, the statically linked qemu-i386 that each
#     sandbox registers in a binfmt_misc instance of its own (sandbox.sh).

[ -z "${_VARO_LIB_FOREIGN_BUILD:-}" ] || return 0
_VARO_LIB_FOREIGN_BUILD=1
FOREIGN_BUILD_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# elf_machine FILE: the ELF machine number of FILE (3 i386, 62 x86_64).
elf_machine() {
    od -An -tu2 -j18 -N2 "$1" | tr -d ' '
}

# I386_BINFMT: the binfmt_misc magic and mask of i386 programs, as qemu's
# binfmt configuration gives them (32-bit little-endian ELF, machine 3,
# executable or shared object).
I386_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
I386_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# host_emulates_i386: an enabled binfmt_misc entry of the host takes i386
# programs (the kernel would then run them through an emulator anyway).
host_emulates_i386() {
    local entry
    for entry in /proc/sys/fs/binfmt_misc/*; do
        [ -f "$entry" ] || continue
        grep -qx enabled "$entry" 2>/dev/null &&
            grep -q '^magic 7f454c4601010100000000000000000002000300' "$entry" && return 0
    done
    return 1
}

# runs_natively PROGRAM: the kernel runs PROGRAM's dynamic loader itself.
runs_natively() {
    local loader
    loader=$(readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    [ -n "$loader" ] && "$loader" --version >/dev/null 2>&1 && ! host_emulates_i386
}

foreign_build_prepare() {
    local bin_dir=$1 tools=$2 project
    project=$(cd "$FOREIGN_BUILD_LIB/../../.." && pwd)
    local program=$bin_dir/jobrunner/varotasks
    [ "$(elf_machine "$program")" = "$(elf_machine /proc/self/exe)" ] && return 0
    if [ "$(elf_machine "$program")" != 3 ]; then
        echo "no support for the architecture of $program" >&2
        return 1
    fi
    local host_lib
    host_lib=$(cc -print-multiarch) || return 1
    mkdir -p "$tools/lib/i386-linux-gnu" "$tools/lib/$host_lib"
    cp "$bin_dir/sandbox/libsleepfix.so" "$tools/lib/i386-linux-gnu/" || return 1
    cc -O2 -shared -fPIC -o "$tools/lib/$host_lib/libsleepfix.so" "$project/sandbox/sleepfix.c" &&
        cc -O2 -static -o "$tools/clockhandoff" "$FOREIGN_BUILD_LIB/clockhandoff.c" || return 1
    export VARO_HOST_TOOLS=$tools
    runs_natively "$program" && return 0
    VARO_EMULATOR=$(command -v qemu-i386-static) || {
        echo "this kernel cannot run i386 programs and qemu-i386-static is missing" >&2
        return 1
    }
    [ -d /proc/sys/fs/binfmt_misc ] || {
        echo "this kernel has no binfmt_misc" >&2
        return 1
    }
    c++ -O2 -std=c++17 -o "$tools/varomgr" "$project/sandbox/varomgr.cpp" || return 1
    export VARO_EMULATOR I386_MAGIC I386_MASK
}
