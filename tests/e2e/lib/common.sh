# shellcheck shell=bash
# What every end-to-end scenario, bench script and the demo check share
# (sourced; sandbox.sh sources it for everything that runs in a sandbox):
# polling against a deadline, whether a process has ended, and reading the
# stand-ins' record.

[ -z "${_VARO_LIB_COMMON:-}" ] || return 0
_VARO_LIB_COMMON=1

# E2E_PACE: how many times slower than a two-core machine of this kind the
# machine that runs the scenarios is (1 unless set; an emulated processor, a
# guest system under software emulation, is many times slower). Every
# accelerated clock runs that many times slower (paced_rate) and every wait
# lasts that many times longer (wait_until), so a step that is healthy on a
# slow machine still fits within the programs' own bounds and the scenarios'.
E2E_PACE=${E2E_PACE:-1}
# paced_rate RATE: the speed-up of an accelerated clock on this machine,
# rounded up, so that the clock is never slowed more than the waits are
# lengthened (x30 at a pace of 4 runs at x8, not x7).
paced_rate() {
    echo $((($1 + E2E_PACE - 1) / E2E_PACE))
}

# Poll until a command succeeds or a deadline (seconds of real time, times
# E2E_PACE) passes.
# wait_until SECONDS COMMAND...
wait_until() {
    local limit=$(($1 * E2E_PACE))
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        if ((SECONDS >= deadline)); then
            return 1
        fi
        sleep 0.1
    done
}

# process_running PID: the process exists and has not ended (a zombie has).
process_running() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}

# process_ended PID: the process no longer exists or is a zombie. An empty
# PID names no process, so it has neither ended nor is it running.
process_ended() {
    [ -n "$1" ] && ! process_running "$1"
}

# The stand-ins' record (see script/standin-record.sh in the sandbox's
# installation): one line a call, "local time<TAB>name<TAB>arguments".
#
# standin_calls FILE [SKIP]: the calls recorded in FILE after its first SKIP
# lines (0 unless given), one "name<TAB>arguments" a line; nothing while FILE
# does not exist.
standin_calls() {
    tail -n +$((${2:-0} + 1)) "$1" 2>/dev/null | cut -f 2-
}

# standin_call_count FILE "NAME<TAB>ARGUMENTS": how often FILE records that
# exact call.
standin_call_count() {
    local n
    n=$(standin_calls "$1" | grep -c -x -F -- "$2")
    echo "${n:-0}"
}

# kill_tree PID: SIGKILL to PID and, first, to every descendant of it, each
# by its id.
kill_tree() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        kill_tree "$child"
    done
    [ "$1" -gt 1 ] && kill -KILL "$1" 2>/dev/null
    return 0
}
