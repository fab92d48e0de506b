# A waited-for job that runs past the next boundaries: slot 0's S99UPDATE takes
# ten minutes, so the next slot follows from the clock (slot 3 at 02:15) and
# slots 1 and 2 never come. The overrun comes from the stand-in's delay, not
# from the machine: at JR_SLOT_RATE the other slots' jobs end well before
# their next boundary.
source "$E2E_ROOT/lib/jobrunner.sh"
jr_reset
echo 600 >"$VARO_ROOT/config/standin.delay1.S99UPDATE"

jr_run "2024-03-09 02:00:00" "$JR_SLOT_RATE"
expect_eq "exit status" 0 "$JR_STATUS"
log=$(jr_log 20240309)
cat "$log"
expected=$(
    jr_settings_lines 23 1 5 0
    jr_exec_line "/script/S99CLEANEXPIRE &" 430
    jr_exec_line "/script/db_maintain.sh analyze &" 440
    for s in 0 3 4 5 6 7 8 9 10 11; do jr_slot_lines "$s" 2; done
    echo "main: Left (636)"
)
expect_text "log messages" "$expected" "$(jr_messages "$log")"
# Slot 0's other jobs follow the long update, from 02:10 on; slot 3 begins at
# 02:15.
update=$(jr_record_time S99UPDATE start)
expect_time_in "slot 0's update" "$update" 02:00:00 02:05:00
after_update=$(($(jr_secs "$update") + 600))
expect_text "jobs recorded 02:05-02:15" \
    "$(jr_slot_jobs 0 2 | grep -v S99UPDATE)" "$(jr_record_jobs 02:05 02:15)"
first_after=$(awk -F'\t' '{ t = substr($1, 12) } t >= "02:05" && t < "02:15" { print t }' \
    "$RECORD" | sort | head -n 1)
expect_time_in "first job after the update" "$first_after" "$after_update" 02:15:00
expect_text "jobs recorded 02:15-02:20" "$(jr_slot_jobs 3 2)" "$(jr_record_jobs 02:15 02:20)"
