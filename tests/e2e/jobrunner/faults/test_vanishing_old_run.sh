# shellcheck shell=bash
# Fault row "vanishing old run": the older run is found alive and ends before
# the new run's SIGTERM reaches it (a preloaded shim kills it right after the
# new run's existence test and returns once it is gone). A send that fails
# because the process no longer exists means the old run has ended: the new
# run goes on at once, without retries, and all its hour jobs (the midnight
# purges here) and slot jobs run once. The shim's record shows that the fault
# happened: the old run was found alive, was gone before the test returned,
# and the one SIGTERM that followed failed for want of a process (ESRCH).
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/run_soundness.sh"
source "$E2E_ROOT/lib/preload.sh"

shim=$(preload_build_shim "$E2E_ROOT/lib/vanish_after_probe.c" vanish_after_probe) ||
    fail "cannot build the shim"
jr_reset
canary_plant

# The old run: 23:50 the day before, at the real pace, waiting after its slot.
jr_start "2024-03-02 23:50:00" 1
old=$JR_PID
old_wrapper=$JR_WRAPPER
wait_until 10 jr_file_is "$JR_PIDFILE" "$old" || fail "the old run wrote no pid file"
wait_until 20 grep -q "($JR_SLOT_END_SITE)" "$(jr_log 20240302)" || fail "the old run never reached its slot"
# The slot's last job is logged before it runs: its call must be on record
# before the mark, or a slow start of it would count as the new run's.
wait_until 20 jr_recorded S99REPORT "-s start" || fail "the old run's last slot job never ran"
logs_keep "$(jr_log 20240302)"
call_record_mark

row=vanishing-old-run
JR_WHEN="2024-03-03 00:55:00"
started=$(faults_now_ms)
jr_command_spec "@$JR_WHEN x$SOUNDNESS_JR_RATE" "$shim"
export VANISH_AFTER_PROBE_PID=$old
export VANISH_AFTER_PROBE_RECORD=$FAULTS_WORK/vanish.record
rm -f "$VANISH_AFTER_PROBE_RECORD"
preload_jr_launch
jr_wait_end
measured "$row" "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$JR_STATUS"
wait_until 10 process_ended "$old_wrapper" || fail "the old run's wrapper still runs"
process_ended "$old" || fail "the old run still runs"
expect_text "$row: the shim's record (found alive, gone before the signal, which failed)" \
    "$(printf 'probe %s alive\nvanished %s\nsignal %s 15 failed 3\n' "$old" "$old" "$old")" \
    "$(cat "$VANISH_AFTER_PROBE_RECORD" 2>/dev/null)"

expected=$(
    jr_settings_lines 23 1 5 0
    echo "main: The old pid file '$JR_PIDFILE' exists (274)"
    echo "main: The old process '$old' is running (285)"
    jr_exec_line "/script/purge_log.sh &" 349
    jr_exec_line "/script/ibe_job_getter_script.sh &" 370
    jr_exec_line "/script/purge_pp.sh &" 401
    jr_exec_line "/script/release_java.sh &" 408
    jr_slot_lines 11 0
    echo "main: Left (636)"
)
expect_text "messages of the new run" "$expected" "$(jr_messages "$(jr_log 20240303)")"
expect_eq "exit status of the new run" 0 "$JR_STATUS"
call_record_jobs_exact "$row" "$(soundness_plain_run_calls 0 55 "purge_log.sh	" "ibe_job_getter_script.sh	" \
    "purge_pp.sh	" "release_java.sh	")"
[ ! -e "$JR_PIDFILE" ] || fail "pid file left behind"
faults_nothing_lost "$row"
echo ok
