# shellcheck shell=bash
# The prefilter task's last-run guard signals only the task's own earlier run:
# never init (a number in the last-run file that a plain %d read would wrap
# to 1), never a process that took over an old run's id while another line of
# the process list shows the task's command with those digits; but it still
# ends an old run whose child is the task's program, as a script's process is.
source "$E2E_ROOT/lib/jobrunner.sh"
# The runs read their clock within the first eight minutes of the hour; the
# task's delay of up to 600 s lasts a few real seconds at that speed-up.
early_rate=$(jr_rate_within 420)
task_wait=$((600 / early_rate + JR_WAIT))
last_pid_file=$VARO_ROOT/bin/CheckPreFilterAC_last.pid
# This shell is the sandbox's init: a handler makes a signal to it visible.
hits=$VARO_ROOT/log/init.signals
trap 'echo TERM >>"$hits"' TERM

# guarded_run WHEN: one run at 04:00 of that day, with the previous run dated
# 11 hours back; waits for the task and for the run's end.
guarded_run() {
    touch -d "$(date -d "$1 -1 day" +%F) 17:00:00" "$last_pid_file"
    jr_start "$1 04:00:00" "$early_rate"
    wait_until "$task_wait" jr_recorded check_prefilter_PR.sh "" || fail "prefilter task never ran on $1"
    jr_wait_end
    expect_eq "exit status on $1" 0 "$JR_STATUS"
    task=$(awk -F'\t' '$2 == "check_prefilter_PR.sh" { print $3 }' "$RECORD.pids")
    expect_eq "last-run file on $1" "$task" "$(cat "$last_pid_file")"
}

# 1. A number beyond 32 bits, while a line of the process list shows the
# task's command and a 1 (its parent, this shell).
jr_reset
bash -c 'exec -a CheckPrefilterPR.jar sleep 100000' &
decoy=$!
printf 4294967297 >"$last_pid_file"
guarded_run 2024-03-11
[ ! -e "$hits" ] || fail "init was signalled"
process_running "$decoy" || fail "the decoy was signalled"
kill "$decoy"

# 2. A stranger holds the old id; a decoy's line shows the pattern and its digits.
jr_reset
sleep 100000 &
stranger=$!
bash -c 'exec -a CheckPrefilterPR.jar sleep '"$stranger" &
decoy=$!
wait_until "$JR_WAIT" eval 'ps -ef | grep "CheckPrefilterPR.jar" | grep "$stranger" | grep -qv grep' ||
    fail "the decoy does not show in the process list"
printf '%s' "$stranger" >"$last_pid_file"
guarded_run 2024-03-12
process_running "$stranger" || fail "the stranger with the old run's id was signalled"
process_running "$decoy" || fail "the decoy was signalled"
kill "$stranger" "$decoy"

# 3. The old run is a script's process whose child runs the task's program
# (its jar in a later argument, as "java -jar" shows it).
jr_reset
bash -c 'exec -a java perl -e "sleep 100000" -- -jar /opt/kelp/varo/lib/CheckPrefilterPR.jar & wait' &
script=$!
child_shows_task() { ps -o args= --ppid "$script" | grep -q "CheckPrefilterPR.jar"; }
wait_until "$JR_WAIT" child_shows_task || fail "the script's child does not show the task"
child=$(ps -o pid= --ppid "$script" | tr -d ' ')
printf '%s' "$script" >"$last_pid_file"
guarded_run 2024-03-13
wait_until "$JR_WAIT" process_ended "$script" || fail "the old script run was not ended"
kill "$child" 2>/dev/null
[ ! -e "$hits" ] || fail "init was signalled"
