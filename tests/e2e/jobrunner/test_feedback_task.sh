# shellcheck shell=bash
# The weekly feedback task goes through the delayed launcher: on its day and
# hour, within the first eight minutes, bash runs bif_connect_feedback.sh 1 to
# 600 seconds later, and the task's last-run file names that process.
source "$E2E_ROOT/lib/jobrunner.sh"
last_pid_file=$VARO_ROOT/bin/BIFConnectFeedback_last.pid
feedback_line=$(jr_exec_line "/script/bif_connect_feedback.sh" 360)
# The runs that must decide within the first eight minutes of the hour.
early_rate=$(jr_rate_within 420)

# 10 March 2024 is a Sunday: the default day and hour. At x60 the task's delay
# lasts up to ten real seconds, and its start can be checked to a few fake
# minutes. The stand-in holds on until it has been looked at.
jr_reset
echo 100000 >"$VARO_ROOT/config/standin.delay.bif_connect_feedback.sh"
jr_start "2024-03-10 05:00:00" 60
wait_until $((600 / 60 + JR_WAIT)) jr_recorded bif_connect_feedback.sh "" ||
    fail "feedback task never ran"
task_pid=$(awk -F'\t' '$2 == "bif_connect_feedback.sh" { print $3 }' "$RECORD.pids")
# While it runs: the process that became bash and the script is named in the
# last-run file.
expect_eq "task command line" "bash $VARO_ROOT/script/bif_connect_feedback.sh" \
    "$(tr '\0' ' ' </proc/"$task_pid"/cmdline | sed 's/ $//')"
expect_eq "last-run file" "$task_pid" "$(cat "$last_pid_file")"
[ "$task_pid" != "$JR_PID" ] || fail "the runner itself became the task"
# Let it go: its stand-in ends once its sleep does.
# shellcheck disable=SC2046 # split on purpose: one argument a pid
kill $(ps -o pid= --ppid "$task_pid")
wait_until "$JR_WAIT" process_ended "$task_pid" || fail "feedback task did not end"
jr_wait_end
expect_eq "exit status" 0 "$JR_STATUS"
grep -qxF "$feedback_line" <(jr_messages "$(jr_log 20240310)") || fail "launch not logged"
# It starts at least a second and at most 600 s after its launch, late by no
# more than the machine's lag.
launched=$(jr_secs "$(jr_log_time "$(grep -F 'bif_connect_feedback.sh (360)' "$(jr_log 20240310)")")")
expect_time_in "feedback task's start" "$(jr_record_time bif_connect_feedback.sh "")" \
    $((launched + 1)) $((launched + 600 + $(jr_slack 60)))
expect_eq "feedback task runs" 1 "$(jr_record_count bif_connect_feedback.sh "")"

# Same day and hour, but minute 8: no feedback task.
jr_reset
jr_run "2024-03-10 05:08:00" 600
expect_eq "exit status at 05:08" 0 "$JR_STATUS"
! grep -qF "bif_connect_feedback" "$(jr_log 20240310)" || fail "feedback task launched at 05:08"
expect_eq "feedback task runs at 05:08" 0 "$(jr_record_count bif_connect_feedback.sh "")"
[ ! -e "$last_pid_file" ] || fail "last-run file written at 05:08"

# Switched off.
jr_reset
sed -i 's/^bif_feedback_enable.*/bif_feedback_enable = disable/' "$VARO_ROOT/config/varo.ini"
jr_run "2024-03-10 05:00:00" "$early_rate"
expect_eq "exit status when off" 0 "$JR_STATUS"
jr_messages "$(jr_log 20240310)" | grep -qxF "main: bif_feedback_enable is : 0 (236)" ||
    fail "switch not logged as off"
! grep -qF "bif_connect_feedback" "$(jr_log 20240310)" || fail "feedback task launched while off"
expect_eq "feedback task runs when off" 0 "$(jr_record_count bif_connect_feedback.sh "")"

# Its own day and hour from the settings: Saturday (6) at 7 ("7pm" reads as 7).
jr_reset
sed -i 's/^bif_feedback_hour.*/bif_feedback_hour = 7pm/; s/^bif_feedback_wday.*/bif_feedback_wday=6/' \
    "$VARO_ROOT/config/varo.ini"
jr_run "2024-03-09 07:00:00" "$early_rate"
expect_eq "exit status on Saturday" 0 "$JR_STATUS"
expected=$(
    jr_settings_lines 23 1 7 6
    echo "$feedback_line"
)
expect_text "settings and launch on Saturday" "$expected" \
    "$(jr_messages "$(jr_log 20240309)" | head -n 6)"
wait_until "$JR_WAIT" jr_recorded bif_connect_feedback.sh "" || fail "feedback task never ran on Saturday"
