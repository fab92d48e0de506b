# shellcheck shell=bash
# Storms of signals at a process and what a process tree is doing meanwhile
# (source inside the sandbox).
#
#   signal_storm PID SIGNAL COUNT INTERVAL_US [WHILE_PID]
#                       sends SIGNAL (a name, USR1, or a number) to PID up to
#                       COUNT times, INTERVAL_US microseconds of real time
#                       apart (signal_storm.c), stopping early once WHILE_PID
#                       has ended; prints how many it sent
#   descendant PID TEXT the pid of a running process below PID whose command
#                       line is exactly TEXT (its arguments joined by
#                       spaces); fails when there is none

[ -z "${_VARO_LIB_SIGNAL_STORM:-}" ] || return 0
_VARO_LIB_SIGNAL_STORM=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"

SIGNAL_STORM_BIN=/opt/sandbox/signal_storm

signal_storm() {
    local signo
    if [ ! -x "$SIGNAL_STORM_BIN" ]; then
        cc -O -o "$SIGNAL_STORM_BIN" "$E2E_ROOT/lib/signal_storm.c" || fail "cannot build signal_storm"
    fi
    signo=$2
    [[ $signo =~ ^[0-9]+$ ]] || signo=$(kill -l "$signo") || fail "no signal $2"
    "$SIGNAL_STORM_BIN" "$1" "$signo" "$3" "$4" ${5:+"$5"}
}

descendant() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        # A process that ends meanwhile has no command line left to read.
        if [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$child/cmdline")" = "$2 " ]; then
            echo "$child"
            return 0
        fi
        descendant "$child" "$2" && return 0
    done
    return 1
}
