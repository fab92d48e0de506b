# shellcheck shell=bash
# Shared helpers for the end-to-end tests: an isolated sandbox installation.
#
# sandbox_enter SCRIPT [ARGS...]
#   Runs SCRIPT (a bash script) inside new mount, pid, network and IPC namespaces.
#   Inside, before SCRIPT starts: every mount is private, loopback is up, a tmpfs
#   lies over /opt with the stand-in installation copied to /opt/kelp/varo and the
#   platform query tool at /opt/KelpLabs/Amberdock/bin/adcfg, and a copy of the
#   stand-in init.d folder is bound over /etc/init.d, and /dev/shm is a private
#   tmpfs (shared memory of faketime and PostgreSQL). Nothing on the host changes;
#   everything started inside dies with the namespace's first process, and
#   that process dies with unshare (Ctrl-C or a time-out ends the whole sandbox).
#
# Environment passed in: VARO_BIN_DIR (folder with the built binaries), and
# for a build of another architecture VARO_HOST_TOOLS and VARO_EMULATOR (see
# foreign_build.sh): then the sandbox also has a user namespace of its own.

[ -z "${_VARO_LIB_SANDBOX:-}" ] || return 0
_VARO_LIB_SANDBOX=1
source "${BASH_SOURCE[0]%/*}/common.sh"

E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROJECT_ROOT=$(cd "$E2E_ROOT/../.." && pwd)
# shellcheck disable=SC2034 # read by the scenarios and the other libraries
SANDBOX_TEMPLATE=$PROJECT_ROOT/sandbox

# Inside a sandbox: the root of the stand-in installation, and the stand-ins'
# record, where script/standin-record.sh there writes it (a scenario that
# moves it with STANDIN_RECORD after this sets RECORD to the same file).
VARO_ROOT=/opt/kelp/varo
# shellcheck disable=SC2034 # read by the scenarios and the other libraries
RECORD=${STANDIN_RECORD:-$VARO_ROOT/log/standin.record}

# manager_pids: pids of every running manager stand-in, one a line (one while
# all is well). A process is the manager when its executable is a file named
# varomgr; a zombie's can no longer be read, so it does not count. The pid
# file is not read: a scenario may have made it a FIFO or a link.
manager_pids() {
    local dir exe
    for dir in /proc/[0-9]*; do
        exe=$(readlink "$dir/exe" 2>/dev/null) || continue
        [ "${exe##*/}" = varomgr ] && echo "${dir#/proc/}"
    done
    return 0
}

# manager_running [OLD_PID]: a manager runs (other than OLD_PID).
manager_running() {
    manager_pids | grep -q -v -x -F -e "${1:-}"
}

sandbox_enter() {
    local namespaces=(--mount --pid --net --ipc --fork --kill-child --mount-proc --propagation private)
    if [ -z "${VARO_EMULATOR:-}" ]; then
        unshare "${namespaces[@]}" bash "$E2E_ROOT/lib/sandbox-inside.sh" "$@"
        return
    fi
    # Programs of the build run through an emulator registered in a
    # binfmt_misc instance of the sandbox's own, which needs a user namespace
    # of its own to own the other namespaces (Linux 6.7 or later). Its user
    # and group ids map one to one onto the host's. The first process waits
    # until the map is written: only after that does the next program it
    # runs get root's capabilities in the new namespace.
    unshare --user bash -c 'until grep -q . /proc/self/uid_map; do sleep 0.02; done; exec "$@"' \
        _ unshare "${namespaces[@]}" bash "$E2E_ROOT/lib/sandbox-inside.sh" "$@" &
    local first=$! own
    own=$(readlink /proc/self/ns/user)
    if wait_until 10 sh -c "[ \"\$(readlink /proc/$first/ns/user)\" != '$own' ]" &&
        echo '0 0 4294967295' >"/proc/$first/gid_map" &&
        echo '0 0 4294967295' >"/proc/$first/uid_map"; then
        wait "$first"
        return
    fi
    echo "sandbox: no user namespace" >&2
    kill -KILL "$first" 2>/dev/null
    wait "$first"
    return 1
}

# fail MESSAGE: report a failed check and end the scenario with status 1.
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
    if [ "$2" != "$3" ]; then
        fail "$1: expected [$2], got [$3]"
    fi
}

# sleep_shim_preload: the LD_PRELOAD entry of the sleep shim (sleepfix.c) for
# programs run on the fake clock; empty when the build has none. For a build
# of another architecture, a path through which every process, of either
# architecture, loads the shim built for its own.
sleep_shim_preload() {
    if [ -n "${VARO_HOST_TOOLS:-}" ]; then
        echo "$VARO_HOST_TOOLS/\$LIB/libsleepfix.so"
    elif [ -e "$VARO_BIN_DIR/sandbox/libsleepfix.so" ]; then
        echo "$VARO_BIN_DIR/sandbox/libsleepfix.so"
    fi
}

# clock_launcher: what starts a program of the build under the faketime
# wrapper, before the program's path: nothing, or for a build of another
# architecture the clock hand-off (clockhandoff.c).
clock_launcher() {
    [ -z "${VARO_HOST_TOOLS:-}" ] || echo "$VARO_HOST_TOOLS/clockhandoff"
}
