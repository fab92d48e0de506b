# Readings of a process for the fault rows: resident sizes, descriptors,
# live children (sourced after faults.sh by the scenarios that measure them).

# faults_status_kb PID FIELD: a "kB" field of /proc/PID/status (VmRSS, VmHWM).
faults_status_kb() {
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null
}

# faults_fd_count PID: open descriptors of the process.
faults_fd_count() {
    ls "/proc/$1/fd" 2>/dev/null | wc -l
}

# faults_live_children PID: children of PID that have not ended.
faults_live_children() {
    local child n=0
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        process_ended "$child" || n=$((n + 1))
    done
    echo "$n"
}

# faults_hwm_watch PID FILE: in the background, keeps the peak resident size
# (VmHWM, kB) of PID in FILE until PID ends; sets FAULTS_WATCHER.
faults_hwm_watch() {
    (
        while process_running "$1"; do
            v=$(faults_status_kb "$1" VmHWM)
            [ -n "$v" ] && echo "$v" >"$2"
            sleep 0.05
        done
    ) &
    FAULTS_WATCHER=$!
}
