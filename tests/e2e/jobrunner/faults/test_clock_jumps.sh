# shellcheck shell=bash
# Fault row "clock jumps": the local clock moves while a run works through its
# hour, backwards and forwards, and across both changes of daylight saving
# time (Europe/Berlin: 31 March 2024, 02:00 CET to 03:00 CEST; 27 October
# 2024, 03:00 CEST back to 02:00 CET). The run must end, must not work a slot
# at or before one it has already worked (each slot is labelled with the
# local day, hour and five-minute block of its first log line), each slot
# holds the jobs of its number, and every job it announced ran once. Each row
# names the slots it must work after its move: after a move back, the slots
# from the one after the last worked (by the clock's new reading, once it has
# come round again); after a move forward, the slots from the next boundary
# of the new time; up to slot 11, where the run ends.
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/run_soundness.sh"
source "$E2E_ROOT/lib/preload.sh"

canary_plant
# shellcheck disable=SC2034 # read by jr_start and jr_wait_end (lib/jobrunner.sh)
JR_TIMEOUT=180

# slots DAY HOUR FROM [TO]: the labels "DAY HOUR:slot" of slots FROM to TO
# (FROM alone when TO is not given).
slots() {
    local slot
    for slot in $(seq "$3" "${4:-$3}"); do
        echo "$1 $2:$slot"
    done
}

run_checks() {
    expect_eq "$1: exit status" 0 "$JR_STATUS"
    [ -z "${FAULTS_SHOW_LOG:-}" ] || cat "$2"
    soundness_run_sound "$@"
    faults_nothing_lost "$1"
}

# jump_row ROW TIME SLOTS: a run from 02:20 at x120; while slot 4's last job runs
# (held by the stand-in until the clock has been set), the clock is set to
# TIME on the same day (about 02:20 before). The times lie inside a slot, not
# on a boundary: the run takes up the new time at its next reading of the
# clock, so a time on a boundary would leave the slot it reads to chance.
jump_row() {
    local row=$1 log started hold=$VARO_ROOT/config/standin.hold1.S99REPORT
    jr_reset
    rm -f "$hold" "$hold.taken"
    touch "$hold"
    log=$(jr_log 20240309)
    call_record_mark
    started=$(faults_now_ms)
    preload_jr_start_movable "2024-03-09 02:20:00" 120
    wait_until 20 test -e "$hold.taken" || fail "$row: slot 4 not reached"
    preload_clock_set "2024-03-09 $2"
    rm -f "$hold.taken"
    jr_wait_end
    measured "$row" "clock_set_to=$2" "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$JR_STATUS"
    run_checks "$row" "$log" "$(jr_exec_line "/script/S99CLEANEXPIRE &" 430)" "$3"
}

# dst_row ROW UTC_START LOG_DAY HOUR_LINE SLOTS: a run in Europe/Berlin from the
# given instant (given in UTC, so that it is not ambiguous) at x120; slot 9's
# first job runs 20 minutes, across the change. SLOTS: the labels of the
# slots the run must work (slot 9, then those after the change).
dst_row() {
    local row=$1 offset log started
    export TZ=Europe/Berlin
    jr_reset
    echo 1200 >"$VARO_ROOT/config/standin.delay1.S99UPDATE"
    log=$(jr_log "$3")
    call_record_mark
    offset=$(($(date -u -d "$2" +%s) - $(date +%s)))
    # shellcheck disable=SC2034 # read by jr_hung (lib/jobrunner.sh)
    JR_WHEN="$2 UTC"
    jr_command_spec "$(printf '%+d' "$offset") x120"
    started=$(faults_now_ms)
    preload_jr_launch
    jr_wait_end
    measured "$row" "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$JR_STATUS"
    run_checks "$row" "$log" "$4" "$5"
}

# Set back 10 or 40 minutes: slots 3 and 4 (or 9 to 11 of hour 1 and 0 to 4
# of hour 2) are not worked again; the next is 02:25, slot 5.
faults_case back-10-minutes jump_row back-10-minutes 02:12:30 "$(slots 03/09 02 4 11)"
faults_case back-40-minutes jump_row back-40-minutes 01:42:30 "$(slots 03/09 02 4 11)"
# Set forward: the next boundary of the new time, 02:45 (slot 9) or 03:15
# (slot 3 of hour 3).
faults_case forward-20-minutes jump_row forward-20-minutes 02:42:30 \
    "$(slots 03/09 02 4 && slots 03/09 02 9 11)"
faults_case forward-50-minutes jump_row forward-50-minutes 03:12:30 \
    "$(slots 03/09 02 4 && slots 03/09 03 3 11)"
# Spring: slot 9 at 01:45 CET; its job ends at 03:05 CEST; next 03:10.
faults_case dst-spring-forward dst_row dst-spring-forward "2024-03-31 00:45:00" 20240331 \
    "$(jr_exec_line "/script/S99CLEANEUQ &" 420)" "$(slots 03/31 01 9 && slots 03/31 03 2 11)"
# Autumn: slot 9 at 02:45 CEST; its job ends at 02:05 CET; slots 0 to 9 of
# the repeated hour are not worked again; next 02:50 CET, slot 10.
faults_case dst-fall-back dst_row dst-fall-back "2024-10-27 00:45:00" 20241027 \
    "$(jr_exec_line "/script/S99CLEANEXPIRE &" 430)" "$(slots 10/27 02 9 11)"
faults_finish
