# shellcheck shell=bash
# Readings of a process for the fault rows: resident sizes, descriptors,
# live children (sourced by the scenarios that measure them).

[ -z "${_VARO_LIB_PROC_READINGS:-}" ] || return 0
_VARO_LIB_PROC_READINGS=1
source "${BASH_SOURCE[0]%/*}/common.sh"

# proc_status_kb PID FIELD: a "kB" field of /proc/PID/status (VmRSS, VmHWM).
proc_status_kb() {
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null
}

# proc_fd_count PID: open descriptors of the process.
proc_fd_count() {
    ls "/proc/$1/fd" 2>/dev/null | wc -l
}

# proc_live_children PID: children of PID that have not ended.
proc_live_children() {
    local child n=0
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        process_ended "$child" || n=$((n + 1))
    done
    echo "$n"
}

# proc_hwm_watch PID FILE: in the background, keeps the peak resident size
# (VmHWM, kB) of PID in FILE until PID ends; sets FAULTS_WATCHER.
proc_hwm_watch() {
    (
        while process_running "$1"; do
            v=$(proc_status_kb "$1" VmHWM)
            [ -n "$v" ] && echo "$v" >"$2"
            sleep 0.05
        done
    ) &
    # shellcheck disable=SC2034 # read by the scenarios that source this
    FAULTS_WATCHER=$!
}
