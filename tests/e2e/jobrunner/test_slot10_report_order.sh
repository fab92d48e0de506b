# shellcheck shell=bash
# Slot 10 at noon: the daily report is waited for, its message comes once it
# has finished, and only then the purge by database size is launched.
source "$E2E_ROOT/lib/jobrunner.sh"
jr_reset
# Every report run takes half a minute of fake time: slot 10's two reports
# leave four of its five minutes for the machine's lag.
echo 30 >"$VARO_ROOT/config/standin.delay.S99REPORT"

jr_run "2024-03-09 12:49:30" "$JR_SLOT_RATE"
expect_eq "exit status" 0 "$JR_STATUS"
log=$(jr_log 20240309)
expected=$(
    jr_settings_lines 23 1 5 0
    jr_slot_lines 10 12
    jr_slot_lines 11 12
    echo "main: Left (636)"
)
expect_text "log messages" "$expected" "$(jr_messages "$log")"

report_start=$(jr_record_time S99REPORT "-d start")
[ -n "$report_start" ] || fail "S99REPORT -d start not recorded"
expect_time_in "slot 10's daily report" "$report_start" 12:50:00 \
    $(($(jr_secs 12:50:00) + $(jr_slack "$JR_SLOT_RATE")))
wait_until "$JR_WAIT" jr_recorded purge_by_dbsize.sh "" || fail "purge_by_dbsize.sh not recorded"
purge_start=$(jr_record_time purge_by_dbsize.sh "")
report_logged=$(jr_log_time "$(grep -F "S99REPORT -d start (590)" "$log")")
report_end=$(($(jr_secs "$report_start") + 30))
expect_time_in "report message" "$report_logged" "$report_end" 12:55:00
expect_time_in "purge by database size" "$purge_start" "$report_end" 12:55:00
