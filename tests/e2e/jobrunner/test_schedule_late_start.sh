# shellcheck shell=bash
# Runs that start late in the hour: at 13:44:10 the run first sleeps to 13:45:00
# and works through slots 9, 10 and 11; at 02:59:00 it launches the hour jobs and
# ends at the top of the hour without a slot. Both runs on one day share the
# day's log file, the second one behind a separator block.
source "$E2E_ROOT/lib/jobrunner.sh"
jr_reset
log=$(jr_log 20240309)

jr_run "2024-03-09 13:44:10" "$JR_SLOT_RATE"
expect_eq "exit status at 13:44:10" 0 "$JR_STATUS"
expected=$(
    jr_settings_lines 23 1 5 0
    for s in 9 10 11; do jr_slot_lines "$s" 13; done
    echo "main: Left (636)"
)
expect_text "log messages of the run at 13:44:10" "$expected" "$(jr_messages "$log")"
expect_text "jobs recorded before 13:45" "" "$(jr_record_jobs 00:00 13:45)"
expect_text "jobs recorded 13:45-13:50" "$(jr_slot_jobs 9 13)" "$(jr_record_jobs 13:45 13:50)"
expect_text "jobs recorded 13:50-13:55" "$(jr_slot_jobs 10 13)" "$(jr_record_jobs 13:50 13:55)"
expect_text "jobs recorded 13:55-14:00" "$(jr_slot_jobs 11 13)" "$(jr_record_jobs 13:55 14:00)"
# The first sleep ends at 13:45:00; the machine's lag may only make it later.
expect_time_in "slot 9's first job" "$(jr_log_time "$(grep -m 1 '(545)' "$log")")" 13:45:00 \
    $(($(jr_secs 13:45:00) + $(jr_slack "$JR_SLOT_RATE")))
lines_first_run=$(wc -l <"$log")

jr_reset_record() { rm -f "$RECORD" "$RECORD.pids"; }
jr_reset_record
jr_run_last_minute 2024-03-09
expect_eq "exit status at 02:59:00" 0 "$JR_STATUS"

# The separator block: an empty line, 82 hyphens, an empty line, then the
# second run's "Enter".
hyphens=$(printf '%082d' 0 | tr 0 -)
expect_text "separator block" \
    "$(printf 'main: Left (636)\n\n%s\n\nEnter' "$hyphens")" \
    "$(sed -n "${lines_first_run},$((lines_first_run + 4))p" "$log" |
        sed -E 's/^\[[^]]*\]: \[varotasks: main\] Left/main: Left/; s/^\[[^]]*\]: \[varotasks: main\] Enter \(193\)$/Enter/')"
expected=$(
    jr_settings_lines 23 1 5 0
    jr_exec_line "/script/S99CLEANEXPIRE &" 430
    echo "main: Left (636)"
)
expect_text "log messages of the run at 02:59:00" "$expected" \
    "$(tail -n +$((lines_first_run + 4)) "$log" | jr_messages -)"
expect_text "jobs recorded by the run at 02:59:00" "$(printf 'S99CLEANEXPIRE\t')" \
    "$(jr_record_jobs 00:00 99:99)"
# It sleeps to the top of the hour before it leaves.
left=$(tail -n 1 "$log")
[[ $left == *"]: [varotasks: main] Left (636)" ]] || fail "last line of the run at 02:59:00: $left"
expect_time_in "Left of the run at 02:59:00" "$(jr_log_time "$left")" 03:00:00 \
    $(($(jr_secs 03:00:00) + $(jr_slack "$(jr_rate_within 60)")))
