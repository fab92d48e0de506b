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
# Environment passed in: VARO_BIN_DIR (folder with the built binaries).

E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROJECT_ROOT=$(cd "$E2E_ROOT/../.." && pwd)
SANDBOX_TEMPLATE=$PROJECT_ROOT/sandbox

sandbox_enter() {
    unshare --mount --pid --net --ipc --fork --kill-child --mount-proc --propagation private \
        bash "$E2E_ROOT/lib/sandbox-inside.sh" "$@"
}

# Poll until a command succeeds or a deadline (seconds of real time) passes.
# wait_until SECONDS COMMAND...
wait_until() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        if ((SECONDS >= deadline)); then
            return 1
        fi
        sleep 0.1
    done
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
