# shellcheck shell=bash
# Fault row "fork or descriptor exhaustion": the watchdog, with the
# administration database up (a real PostgreSQL), is held in a pids cgroup
# that allows no new process, then limited to the descriptors it has open
# (RLIMIT_NOFILE). Meanwhile its passes go on, it does not crash and takes no
# outage action (no switch, kill or restart): a probe without a socket gives
# no verdict, a script that cannot be started is reported and skipped. Once
# the limit is lifted it works normally: a manager killed with SIGKILL is
# started again within a few passes. Where the machine offers no pids cgroup
# that can be created, that row is skipped and says so.
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/proc_readings.sh"

canary_plant
pg_init /opt/sandbox/admindb || fail "initdb failed"
pg_start /opt/sandbox/admindb 127.0.0.5 || fail "admin db did not start"
start_standin_daemon euqutil
wd_launch ex -debug
pid=$(wd_child_pid ex)
out=$(wd_out ex)
wait_until 30 manager_running || fail "no manager"
wait_until 60 at_least 2 count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned 0$' ||
    fail "admin db not reached"

# A pids cgroup of our own: cgroup v2 with the pids controller, or v1's pids
# hierarchy. Prints the parent folder, or nothing.
pids_cgroup_parent() {
    if grep -qw pids /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
        echo /sys/fs/cgroup
    elif [ -f /sys/fs/cgroup/pids/cgroup.procs ]; then
        echo /sys/fs/cgroup/pids
    fi
}
cgroup=
remove_cgroup() {
    [ -n "$cgroup" ] && [ -d "$cgroup" ] || return 0
    local p
    for p in $(cat "$cgroup/cgroup.procs" 2>/dev/null); do
        echo "$p" >"$(dirname "$cgroup")/cgroup.procs" 2>/dev/null
    done
    rmdir "$cgroup" 2>/dev/null
}
trap remove_cgroup EXIT

# limited_passes ROW: four passes under the limit; then no outage action,
# the watchdog alive.
limited_passes() {
    local row=$1 before
    before=$(faults_now_ms)
    wait_passes ex 4 120
    measured "$row" "four_passes_under_limit_ms=$(($(faults_now_ms) - before))"
    process_running "$pid" || fail "$row: the watchdog ended"
    expect_eq "$row: outage actions under the limit" "" "$(call_record_outage_actions)"
}

pids_row() {
    local row=pids-limit parent rss_before fails
    parent=$(pids_cgroup_parent)
    if [ -z "$parent" ]; then
        faults_skip "$row" "this machine offers no pids cgroup"
        return 0
    fi
    # The host's cgroup tree: a name of its own, not this namespace's pid;
    # removed when this row ends, whatever its outcome.
    cgroup=$parent/varo-faults-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
    if ! mkdir "$cgroup" 2>/dev/null; then
        cgroup=
        faults_skip "$row" "no pids cgroup can be created on this machine"
        return 0
    fi
    trap remove_cgroup EXIT
    if ! echo 1 >"$cgroup/pids.max"; then
        faults_skip "$row" "the pids cgroup takes no limit"
        return 0
    fi
    freeze_in_pause "$pid"
    echo "$pid" >"$cgroup/cgroup.procs" || fail "$row: cannot move the watchdog"
    kill -CONT "$pid"
    rss_before=$(proc_status_kb "$pid" VmRSS)
    call_record_mark
    # shellcheck disable=SC2046 # split on purpose: one argument a pid
    kill -KILL $(manager_pids)
    limited_passes "$row"
    fails=$(count_lines "$out" '^varomgrmon: failed to create new process, quit$')
    [ "$fails" -ge 1 ] || fail "$row: no launch failed under the limit"
    running_lines=$(count_lines "$out" '^varomgrmon: process\[[0-9]*\] is running$')
    echo max >"$cgroup/pids.max"
    # Settled once the watchdog itself has found a manager running again.
    wait_until 60 at_least $((running_lines + 1)) count_lines "$out" \
        '^varomgrmon: process\[[0-9]*\] is running$' ||
        fail "$row: no manager found running once the limit was lifted"
    remove_cgroup
    faults_nothing_lost "$row" ex
    measured "$row" "fork_failures=$fails" "VmRSS_kB_before=$rss_before" \
        "VmRSS_kB_after=$(proc_status_kb "$pid" VmRSS)"
}

nofile_row() {
    local row=nofile-limit limits open rss_before
    # Only the soft limit is lowered: raising a hard limit again needs a
    # capability that a container may withhold even from root.
    limits=$(awk '/^Max open files/ { print $4 ":" $5 }' "/proc/$pid/limits")
    [ -n "$limits" ] || fail "$row: the watchdog's limits cannot be read"
    freeze_in_pause "$pid"
    open=$(proc_fd_count "$pid")
    prlimit --pid "$pid" --nofile="$open:${limits#*:}" || fail "$row: cannot limit descriptors"
    kill -CONT "$pid"
    rss_before=$(proc_status_kb "$pid" VmRSS)
    call_record_mark
    limited_passes "$row"
    [ "$(count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned 1$')" -ge 1 ] ||
        fail "$row: no probe went without a socket"
    prlimit --pid "$pid" --nofile="$limits" || fail "$row: cannot lift the limit back to $limits"
    wait_until 60 at_least 1 count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned 0$' ||
        fail "$row: admin db not reached after the limit"
    faults_nothing_lost "$row" ex
    measured "$row" "descriptors_allowed=$open" "VmRSS_kB_before=$rss_before" \
        "VmRSS_kB_after=$(proc_status_kb "$pid" VmRSS)" "fds_after=$(proc_fd_count "$pid")"
}

faults_case pids-limit pids_row
faults_case nofile-limit nofile_row
started=$(faults_now_ms)
kill -TERM "$pid"
status=$(wd_wait_exit ex "$pid" 30)
measured exhaustion "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$status"
expect_eq "status" 0 "$status"
faults_finish
