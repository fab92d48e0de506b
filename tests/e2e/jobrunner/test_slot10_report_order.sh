# Slot 10 at noon: the daily report is waited for, its message comes once it
# has finished, and only then the purge by database size is launched.
source "$E2E_ROOT/jobrunner/lib.sh"
jr_reset
# Every report run takes a minute of fake time.
echo 60 >"$VARO/config/standin.delay.S99REPORT"

jr_run "2024-03-09 12:49:30"
expect_eq "exit status" 0 "$JR_STATUS"
log=$(jr_log 20240309)
expected=$(
    jr_settings_lines 23 1 5 0
    jr_slot_lines 10 12
    jr_slot_lines 11 12
    echo "main: Left (636)"
)
expect_text "log messages" "$expected" "$(jr_messages "$log")"

# Seconds since midnight of a "hh:mm:ss" text.
secs() { IFS=: read -r h m s <<<"$1" && echo $((10#$h * 3600 + 10#$m * 60 + 10#$s)); }
report_start=$(awk -F'\t' '$2 == "S99REPORT" && $3 == "-d start" { print substr($1, 12) }' "$JR_RECORD")
[ -n "$report_start" ] || fail "S99REPORT -d start not recorded"
[[ $report_start == 12:50:* ]] || fail "slot 10 began at $report_start, not at 12:50"
wait_until 10 jr_recorded purge_by_dbsize.sh "" || fail "purge_by_dbsize.sh not recorded"
purge_start=$(awk -F'\t' '$2 == "purge_by_dbsize.sh" { print substr($1, 12) }' "$JR_RECORD")
report_logged=$(grep -F "S99REPORT -d start (590)" "$log" | sed -E 's/^\[[0-9\/]+ ([0-9:]{8})\].*/\1/')
(($(secs "$report_logged") >= $(secs "$report_start") + 60)) ||
    fail "report message at $report_logged, before the report (from $report_start) ended"
(($(secs "$purge_start") >= $(secs "$report_start") + 60)) ||
    fail "purge at $purge_start, before the report (from $report_start) ended"
