# shellcheck shell=bash
# A waited-for job that runs past the next boundaries: slot 0's S99UPDATE takes
# ten minutes, so the next slot follows from the clock (slot 3 at 02:15) and
# slots 1 and 2 never come. The run goes on the movable clock, stepped by this
# scenario (movable_clock.sh): the update is held until the clock has been
# set ten minutes on, and after each slot the run reads the clock in the last
# second before the next boundary that the clock gives (02:15 after slot 0),
# so only the overrun can make the schedule skip slots, however busy the
# machine.
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/movable_clock.sh"
jr_reset
day=2024-03-09
hold=$VARO_ROOT/config/standin.hold1.S99UPDATE
rm -f "$hold.taken"
touch "$hold"

mc_start "$day 02:00:00"
wait_until "$MC_STEP_LIMIT" test -e "$hold.taken" || fail "slot 0's update never started"
update=$(jr_record_time S99UPDATE start)
expect_time_in "slot 0's update" "$update" 02:00:00 $(($(jr_secs 02:00:00) + MC_SLACK))
# The update ends ten minutes after it began.
after_update=$(($(jr_secs "$update") + 600))
mc_set "$day $(jr_clock "$after_update")"
rm "$hold.taken"
# Slot 0's other jobs follow the long update, from 02:10 on; slot 3 begins at
# 02:15.
mc_slot_worked 02:05 02:15 "$(jr_slot_jobs 0 2 | grep -v S99UPDATE)"
mc_cross_boundary "$day" 02:15:00
for s in $(seq 3 10); do
    mc_slot_worked "$(printf '02:%02d' $((5 * s)))" "$(printf '02:%02d' $((5 * s + 5)))" \
        "$(jr_slot_jobs "$s" 2)"
    mc_cross_boundary "$day" "$(printf '02:%02d:00' $((5 * s + 5)))"
done
mc_wait_end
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
first_after=$(awk -F'\t' '{ t = substr($1, 12) } t >= "02:05" && t < "02:15" { print t }' \
    "$RECORD" | sort | head -n 1)
expect_time_in "first job after the update" "$first_after" "$after_update" \
    $((after_update + MC_SLACK))
