# shellcheck shell=bash
# Fault row "planted links": every file that root creates or writes is, in
# turn, a symbolic link to a canary file outside the installation: the
# watchdog's pid file, the job runner's pid file, the delayed tasks' last-run
# files, the day's log (today's name, and tomorrow's, planted before a run
# that goes on past midnight: the run keeps writing into the log of the day
# it started on, and never opens tomorrow's). A link counts as a file that cannot be opened: the canary stays
# byte-identical and the link stays a link, the pid files' owners end as the
# programs do when their pid file cannot be written, the jobs still run once.
# Then the manager's pid file is a link to the watchdog's own: the watchdog's
# reading of it must not free its single-instance lock, so a second watchdog
# is refused.
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/run_soundness.sh"

canary_plant
# shellcheck disable=SC2034 # read by jr_start and jr_wait_end (lib/jobrunner.sh)
JR_TIMEOUT=40
wd_pid_file=$VARO_ROOT/bin/varomgrmon.pid

faults_case_cleanup() {
    local pid
    for pid in $(cat "$FAULTS_WORK"/wd*.pid 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null
    done
    rm -f "$FAULTS_WORK"/wd*.pid "$wd_pid_file" "$VARO_ROOT/bin/varomgr.pid" "$JR_PIDFILE"
    # shellcheck disable=SC2046 # split on purpose: one argument a pid
    kill -KILL $(manager_pids) 2>/dev/null
    rm -f "$VARO_ROOT"/log/varotasks.debug.*
    cp "$SANDBOX_TEMPLATE/varo/config/varo.ini" "$VARO_ROOT/config/varo.ini"
}

# still_link ROW PATH: the planted link is still there, still a link.
still_link() {
    [ -L "$2" ] && [ "$(readlink "$2")" = "$CANARY_FILE" ] || fail "$1: the link at $2 was replaced"
}

watchdog_pid_file_row() {
    local row=watchdog-pid-file pid status
    ln -s "$CANARY_FILE" "$wd_pid_file"
    call_record_mark
    wd_launch "$row" -debug
    pid=$(wd_child_pid "$row")
    echo "$pid" >"$FAULTS_WORK/wd.pid"
    status=$(wd_wait_exit "$row" "$pid" 20)
    measured "$row" "status=$status"
    expect_eq "$row: status" 255 "$status"
    expect_eq "$row: calls" "" "$(call_record_calls)"
    still_link "$row" "$wd_pid_file"
    canary_intact "$row"
}

runner_pid_file_row() {
    local row=runner-pid-file
    jr_reset
    ln -s "$CANARY_FILE" "$JR_PIDFILE"
    call_record_mark
    jr_run "2024-03-09 02:45:00" 600
    measured "$row" "status=$JR_STATUS"
    expect_eq "$row: exit status" 255 "$JR_STATUS"
    jr_messages "$(jr_log 20240309)" |
        grep -qE "^_writePID: Cannot write pid file, pid=[0-9]+, filename=$JR_PIDFILE \(134\)$" ||
        fail "$row: no message about the pid file"
    expect_eq "$row: calls" "" "$(call_record_calls)"
    still_link "$row" "$JR_PIDFILE"
    faults_nothing_lost "$row"
}

# Both delayed tasks in one run: the feedback task set to 04:00 on Sundays.
last_run_files_row() {
    local row=last-run-files file
    jr_reset
    printf '[bif]\nbif_feedback_hour = 4\n' >"$VARO_ROOT/config/varo.ini"
    for file in CheckPreFilterAC BIFConnectFeedback; do
        ln -s "$CANARY_FILE" "$VARO_ROOT/bin/${file}_last.pid"
    done
    call_record_mark
    jr_run "2024-03-10 04:05:00" 600
    measured "$row" "status=$JR_STATUS"
    expect_eq "$row: exit status" 0 "$JR_STATUS"
    soundness_run_sound "$row" "$(jr_log 20240310)" "$(
        jr_exec_line /script/bif_connect_feedback.sh 360
        jr_exec_line /script/check_prefilter_PR.sh 467
        printf 'main: restart TarnAgent command: %s/script/S99TARNAGENT restart & (488)\n' "$VARO_ROOT"
        echo "main: Time to perform IBE Job (496)"
    )"
    for file in CheckPreFilterAC BIFConnectFeedback; do
        still_link "$row" "$VARO_ROOT/bin/${file}_last.pid"
    done
    faults_nothing_lost "$row"
}

# day_log_row ROW DAY TIME HOUR_CALL...: the log of DAY is a link when a run
# starts on DAY at TIME.
day_log_row() {
    local row=$1 day=$2 when=$3
    shift 3
    jr_reset
    ln -s "$CANARY_FILE" "$(jr_log "$(echo "$day" | tr -d -)")"
    call_record_mark
    jr_run "$day $when" "$SOUNDNESS_JR_RATE"
    measured "$row" "status=$JR_STATUS"
    expect_eq "$row: exit status" 0 "$JR_STATUS"
    call_record_jobs_exact "$row" "$(soundness_plain_run_calls "${when%%:*}" "$(echo "$when" | cut -d: -f2)" "$@")"
    still_link "$row" "$(jr_log "$(echo "$day" | tr -d -)")"
    faults_nothing_lost "$row"
}

# A run from 23:55 whose last slot's report takes ten minutes ends after
# midnight, with tomorrow's log a link: its lines after midnight (its "Left"
# at least) are in the log of the day it started on, dated the next day.
midnight_row() {
    local row=day-log-tomorrow today tomorrow last
    jr_reset
    today=$(jr_log 20240309)
    tomorrow=$(jr_log 20240310)
    ln -s "$CANARY_FILE" "$tomorrow"
    echo 600 >"$VARO_ROOT/config/standin.delay1.S99REPORT"
    call_record_mark
    jr_run "2024-03-09 23:55:00" "$SOUNDNESS_JR_RATE"
    measured "$row" "status=$JR_STATUS"
    expect_eq "$row: exit status" 0 "$JR_STATUS"
    call_record_jobs_exact "$row" "$(soundness_plain_run_calls 23 55)"
    last=$(grep '^\[' "$today" | tail -n 1)
    [[ $last =~ ^\[03/10\ 00:[0-9]{2}:[0-9]{2}\]:\ .*\ Left\ \(636\)$ ]] ||
        fail "$row: the run's end after midnight is not in the log of its first day (last line: $last)"
    measured "$row" "last_line=[$last]"
    still_link "$row" "$tomorrow"
    faults_nothing_lost "$row"
}

# The manager's pid file leads to the watchdog's own.
linked_manager_pid_file_row() {
    local row=manager-pid-file-to-watchdogs first second status
    ln -s "$wd_pid_file" "$VARO_ROOT/bin/varomgr.pid"
    wd_launch first -debug
    first=$(wd_child_pid first)
    echo "$first" >"$FAULTS_WORK/wd.pid"
    wait_passes first 3 30
    wd_launch second -debug
    second=$(wd_child_pid second)
    echo "$second" >"$FAULTS_WORK/wd2.pid"
    status=$(wd_wait_exit second "$second" 20)
    measured "$row" "second_watchdog_status=$status"
    expect_eq "$row: status of the second watchdog" 255 "$status"
    expect_eq "$row: message of the second watchdog" "ERROR: Another varomgrmon is running." \
        "$(cat "$WD_WORK/second.err")"
    expect_eq "$row: passes of the second watchdog" 0 "$(wd_passes second)"
    process_running "$first" || fail "$row: the first watchdog ended"
    canary_intact "$row"
    kill -TERM "$first"
    expect_eq "$row: status of the first watchdog" 0 "$(wd_wait_exit first "$first" 10)"
}

faults_case watchdog-pid-file watchdog_pid_file_row
faults_case runner-pid-file runner_pid_file_row
faults_case last-run-files last_run_files_row
faults_case day-log-today day_log_row day-log-today 2024-03-09 02:55:00 "S99CLEANEXPIRE	"
faults_case day-log-tomorrow midnight_row
faults_case manager-pid-file-to-watchdogs linked_manager_pid_file_row
faults_finish
