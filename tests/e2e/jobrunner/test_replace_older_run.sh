# shellcheck shell=bash
# A run still going when the next one starts is sent SIGTERM and ends at once;
# the pid file then names the new run, which works through its own hour.
source "$E2E_ROOT/lib/jobrunner.sh"
jr_reset
log=$(jr_log 20240309)

jr_start "2024-03-09 02:20:00"
first_pid=$JR_PID
first_wrapper=$JR_WRAPPER
wait_until "$JR_WAIT" test -s "$JR_PIDFILE" || fail "first run wrote no pid file"
expect_eq "pid file of the first run" "$first_pid" "$(cat "$JR_PIDFILE")"
wait_until "$JR_WAIT" grep -q "($JR_SLOT_END_SITE)" "$log" || fail "first run never reached its slot"

# Its slots 10 and 11 are checked: JR_SLOT_RATE.
jr_start "2024-03-09 02:50:00" "$JR_SLOT_RATE"
second_pid=$JR_PID
wait_until "$JR_WAIT" process_ended "$first_pid" || fail "first run still alive"
wait "$first_wrapper"
first_status=$?
[ "$first_status" -ne 0 ] || fail "first run ended normally instead of by SIGTERM"
wait_until "$JR_WAIT" jr_file_is "$JR_PIDFILE" "$second_pid" ||
    fail "pid file does not name the second run: $(cat "$JR_PIDFILE")"
jr_wait_end
expect_eq "exit status of the second run" 0 "$JR_STATUS"
[ ! -e "$JR_PIDFILE" ] || fail "pid file left behind"

# The first run's part of the log stops without "Left"; the second follows
# its separator block.
first_part=$(sed -n '1,/^-\{82\}$/p' "$log" | jr_messages -)
! grep -q 'Left' <<<"$first_part" || fail "first run logged Left"
expected=$(
    jr_settings_lines 23 1 5 0
    echo "main: The old pid file '$JR_PIDFILE' exists (274)"
    echo "main: The old process '$first_pid' is running (285)"
    jr_exec_line "/script/S99CLEANEXPIRE &" 430
    jr_slot_lines 10 2
    jr_slot_lines 11 2
    echo "main: Left (636)"
)
expect_text "log messages of the second run" "$expected" \
    "$(sed -n '/^-\{82\}$/,$p' "$log" | jr_messages -)"
