# shellcheck shell=bash
# The prefilter task goes through the delayed launcher with its last-run guard:
# while its previous run is still active ("CheckPrefilterPR.jar" with that pid
# in the process list) and started at most ten hours ago, a new launch gives up;
# once the previous run is older, it is sent SIGTERM and the new one runs.
source "$E2E_ROOT/lib/jobrunner.sh"
# The runs read their clock within the first eight minutes of the hour; the
# task's delay of up to 600 s lasts a few real seconds at that speed-up.
early_rate=$(jr_rate_within 420)
task_wait=$((600 / early_rate + JR_WAIT))
jr_reset
last_pid_file=$VARO_ROOT/bin/CheckPreFilterAC_last.pid
# The task stays busy for the whole scenario.
echo 100000 >"$VARO_ROOT/config/standin.delay.check_prefilter_PR.sh"

# task_pids: the pids the prefilter stand-in ran as, in order.
task_pids() { awk -F'\t' '$2 == "check_prefilter_PR.sh" { print $3 }' "$RECORD.pids" 2>/dev/null; }
# find_launcher_child: the run's child that is still the launcher (not yet the task).
find_launcher_child() {
    LAUNCHER=$(varotasks_child_of "$JR_PID")
}

# First launch at 04:00: the task runs and is named in its last-run file.
jr_start "2024-03-09 04:00:00" "$early_rate"
wrapper_a=$JR_WRAPPER
wait_until "$task_wait" jr_recorded check_prefilter_PR.sh "" || fail "prefilter task never ran"
first=$(task_pids)
expect_eq "last-run file after the first launch" "$first" "$(cat "$last_pid_file")"
ps -ef | grep -v grep | grep "CheckPrefilterPR.jar" | grep -qw "$first" ||
    fail "the task does not show in the process list"
wait_until "$JR_WAIT" jr_recorded S99TARNAGENT restart || fail "agent restart not recorded"
expected=$(
    jr_exec_line "/script/check_prefilter_PR.sh" 467
    printf 'main: restart TarnAgent command: %s/script/S99TARNAGENT restart & (488)\n' "$VARO_ROOT"
    echo "main: Time to perform IBE Job (496)"
)
expect_text "hour jobs at 04:00" "$expected" "$(jr_messages "$(jr_log 20240309)" | sed -n '6,8p')"

# The next day at 04:00, the previous run started an hour ago: the new launch
# ends with status 1 before it becomes the task, and changes nothing.
touch -d "2024-03-10 03:00:00" "$last_pid_file"
jr_start "2024-03-10 04:00:00" "$early_rate"
wrapper_b=$JR_WRAPPER
wait_until "$JR_WAIT" find_launcher_child || fail "no delayed launch on the 10th"
wait_until "$task_wait" process_ended "$LAUNCHER" || fail "the delayed launch on the 10th did not end"
expect_eq "status of the launch on the 10th" 256 "$(awk '{ print $NF }' /proc/"$LAUNCHER"/stat)"
process_running "$first" || fail "the previous run was stopped by a recent launch"
expect_eq "last-run file after the recent launch" "$first" "$(cat "$last_pid_file")"
expect_eq "task runs after the recent launch" "$first" "$(task_pids)"

# On the 11th the previous run started 11 hours ago: it is sent SIGTERM and the
# new launch becomes the task.
touch -d "2024-03-10 17:00:00" "$last_pid_file"
jr_start "2024-03-11 04:00:00" "$early_rate"
task_runs_are() { [ "$(task_pids | wc -l)" -eq "$1" ]; }
wait_until "$task_wait" task_runs_are 2 || fail "no new task run on the 11th"
second=$(task_pids | tail -n 1)
[ "$second" != "$first" ] || fail "same pid for both task runs"
wait_until "$JR_WAIT" process_ended "$first" || fail "the old task run was not stopped"
expect_eq "last-run file after the late launch" "$second" "$(cat "$last_pid_file")"

# Stop the task, then every run's clock can be let go.
JR_ON_END="kill $second"
jr_wait_end
expect_eq "exit status of the last run" 0 "$JR_STATUS"
# shellcheck disable=SC2034 # run by jr_wait_end (lib/jobrunner.sh)
JR_ON_END=
for w in "$wrapper_a" "$wrapper_b"; do
    wait_until "$JR_WAIT" process_ended "$w" || fail "replaced run $w never ended"
done
