# shellcheck shell=bash
# Fault row "signal storms": bursts of SIGUSR1, SIGTERM and SIGINT while the
# watchdog waits for a probe (the administration database on a second host
# that has stopped answering, already taken as down), runs a shell command
# (its peer-list pipeline, held by a slow platform tool), waits for a control
# script ("S99MANAGER start", slow) and pauses between passes. SIGUSR1 alone
# never ends it; a burst with SIGTERM or SIGINT ends it with status 0, its
# pid file removed and nothing run after the request (above all no recovery
# from the interrupted probe).
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/lib/faults.sh"

canary_plant
pid_file=$VARO_ROOT/bin/varomgrmon.pid
tool_delay=/opt/KelpLabs/Amberdock/data_port_delay
script_delay=$VARO_ROOT/config/S99MANAGER.delay.start
peer_create
peer_cut
printf '[VARO]\nServername=%s\nPort=5432\n' "$PEER_ADDR" >"$VARO_ROOT/config/odbc.ini"
printf 'ldapvela_server_host = 10.9.9.9:389\n' >"$VARO_ROOT/postfix/etc/postfix/main.cf"
start_standin_daemon euqutil
euqutil=$STANDIN_PID

faults_case_cleanup() {
    [ -f "$FAULTS_WORK/wd.pid" ] && kill -KILL "$(cat "$FAULTS_WORK/wd.pid")" 2>/dev/null
    rm -f "$FAULTS_WORK/wd.pid" "$tool_delay" "$script_delay" "$pid_file"
    # shellcheck disable=SC2046 # split on purpose: one argument a pid
    kill -KILL $(manager_pids) 2>/dev/null
}

# The phases, each a test of the watchdog PID's state right now.
in_probe() {
    netstat -tnp 2>/dev/null | grep SYN_SENT | grep " $PEER_ADDR:5432 " | grep -q " $1/"
}
child_running() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        process_running "$child" && grep -q -a -e "$2" "/proc/$child/cmdline" 2>/dev/null && return 0
    done
    return 1
}
in_shell() { child_running "$1" netstat; }
in_script() { child_running "$1" S99MANAGER; }
script_starts() { grep -c "$(printf '\tS99MANAGER\tstart$')" "$RECORD" 2>/dev/null; }
script_start_recorded() { [ "$(script_starts)" -gt "$1" ]; }
in_quiet_pause() { in_pause "$1" && no_children "$1"; }

# quiet_pause_reached ROW PHASE PID: in the pause phase, the watchdog is seen
# pausing with no child, or the row fails (a burst elsewhere proves nothing).
quiet_pause_reached() {
    [ "$2" = pause ] || return 0
    wait_until 60 in_quiet_pause "$3" || fail "$1: never seen pausing without a child"
}

# burst PID SIGNAL...: each signal ten times, interleaved.
burst() {
    local pid=$1 sig
    shift
    for _ in $(seq 10); do
        for sig in "$@"; do
            kill "-$sig" "$pid" 2>/dev/null
        done
    done
}

# storm_row ROW PHASE SIGNAL: in PHASE, a SIGUSR1 burst; in PHASE again, a
# burst of SIGUSR1, SIGNAL and the other stopping signal.
storm_row() {
    local row=$1 phase=$2 sig=$3 other pid started status handled
    other=INT
    [ "$sig" = INT ] && other=TERM
    case $phase in
    shell) echo 30 >"$tool_delay" ;;
    script) echo 30 >"$script_delay" ;;
    esac
    wd_launch "$row" -debug
    pid=$(wd_child_pid "$row")
    echo "$pid" >"$FAULTS_WORK/wd.pid"
    wait_until 60 grep -q "^Admindb $PEER_ADDR:5432 is down\$" "$(wd_out "$row")" ||
        fail "$row: the administration database never taken as down"
    # A slow script waits only once there is a manager to start.
    # shellcheck disable=SC2046 # split on purpose: one argument a pid
    [ "$phase" = script ] && kill -KILL $(manager_pids) 2>/dev/null
    wait_until 120 "in_$phase" "$pid" || fail "$row: never seen in the $phase"
    quiet_pause_reached "$row" "$phase" "$pid"
    burst "$pid" USR1
    handled=$(count_lines "$(wd_out "$row")" '^\*\*\*\*\*\* HandleSIGTERM\[10\]')
    wait_passes "$row" 2 120
    process_running "$pid" || fail "$row: ended by SIGUSR1"
    [ -e "$pid_file" ] || fail "$row: pid file gone after SIGUSR1"
    starts_before=$(script_starts)
    # shellcheck disable=SC2046 # split on purpose: one argument a pid
    [ "$phase" = script ] && kill -KILL $(manager_pids) 2>/dev/null
    wait_until 120 "in_$phase" "$pid" || fail "$row: never seen in the $phase again"
    quiet_pause_reached "$row" "$phase" "$pid"
    # The script runs before it has recorded its call: the mark goes after it.
    if [ "$phase" = script ]; then
        wait_until 60 script_start_recorded "$starts_before" ||
            fail "$row: the slow script's start never recorded"
    fi
    call_record_mark
    started=$(faults_now_ms)
    burst "$pid" USR1 "$sig" "$other"
    status=$(wd_wait_exit "$row" "$pid" 120)
    measured "$row" "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$status" \
        "SIGUSR1_handled=$handled"
    expect_eq "$row: status" 0 "$status"
    [ ! -e "$pid_file" ] || fail "$row: pid file left"
    expect_eq "$row: calls after the request" "" "$(call_record_calls)"
    expect_eq "$row: recovery lines" "" \
        "$(grep -x -e restart_hang_process -e 'restarting varomgr' "$(wd_out "$row")")"
    process_running "$euqutil" || fail "$row: euqutil killed"
    canary_intact "$row"
}

for phase in probe shell script pause; do
    for sig in TERM INT; do
        faults_case "$phase-SIG$sig" storm_row "$phase-SIG$sig" "$phase" "$sig"
    done
done
faults_finish
