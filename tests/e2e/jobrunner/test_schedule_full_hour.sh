# shellcheck shell=bash
# A run started at 02:00:20 on the 9th with the default settings: the hour jobs
# of hour 2, then slots 0 to 11, each slot at its five-minute boundary. The
# run goes on the movable clock, stepped by this scenario (movable_clock.sh):
# after each slot, once its jobs are on record, the run reads the clock in
# the last second before the next boundary and must sleep exactly up to it,
# where the clock is set when it wakes. So every slot comes,
# however busy the machine, and each one's times are exact.
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/movable_clock.sh"
jr_reset
day=2024-03-09
start=02:00:20

# slot_start S: the boundary of slot S, "hh:mm" (slot 12: the next hour).
slot_start() { printf '%02d:%02d' $((2 + $1 / 12)) $((5 * ($1 % 12))); }

# slot_recorded S: what the stand-ins record in slot S's five minutes; slot 0
# also has the hour jobs.
slot_recorded() {
    {
        jr_slot_jobs "$1" 2
        [ "$1" -ne 0 ] || printf 'S99CLEANEXPIRE\t\ndb_maintain.sh\tanalyze\n'
    } | LC_ALL=C sort
}

mc_start "$day $start"
wait_until 10 test -s "$JR_PIDFILE" || fail "no pid file while the run goes on"
expect_eq "pid file during the run" "$JR_PID" "$(cat "$JR_PIDFILE")"
# What the stand-ins recorded, slot by slot (background jobs included), each
# as the slot ends; slot 11 ends the run.
for s in $(seq 0 10); do
    mc_slot_worked "$(slot_start "$s")" "$(slot_start $((s + 1)))" "$(slot_recorded "$s")"
    mc_cross_boundary "$day" "$(slot_start $((s + 1))):00"
done
mc_wait_end
expect_eq "exit status" 0 "$JR_STATUS"
[ ! -e "$JR_PIDFILE" ] || fail "pid file left behind after the normal end"
expect_text "jobs recorded $(slot_start 11)-$(slot_start 12)" "$(slot_recorded 11)" \
    "$(jr_record_jobs "$(slot_start 11)" "$(slot_start 12)")"
expect_text "jobs recorded after the hour" "" "$(jr_record_jobs "$(slot_start 12)" 99:99)"

log=$(jr_log 20240309)
cat "$log"
# The day's first run opens the file: no separator block above "Enter".
head -n 1 "$log" | grep -qE '^\[03/09 [0-9:]{8}\]: \[varotasks: main\] Enter \(193\)$' ||
    fail "first line of the day's log: $(head -n 1 "$log")"
expect_time_in "Enter" "$(jr_log_time "$(head -n 1 "$log")")" "$start" $(($(jr_secs "$start") + MC_SLACK))

expected=$(
    jr_settings_lines 23 1 5 0
    jr_exec_line "/script/S99CLEANEXPIRE &" 430
    jr_exec_line "/script/db_maintain.sh analyze &" 440
    for s in $(seq 0 11); do jr_slot_lines "$s" 2; done
    echo "main: Left (636)"
)
expect_text "log messages" "$expected" "$(jr_messages "$log")"

# Each slot's jobs are announced within the slot: slot 0 from 02:00:20 on,
# slot n in the minutes 5n to 5n + 4, and its first job at its start, to the
# second: the run's first reading after the clock was set there.
slot_sites=$(jr_sites_pattern $JR_SLOT_SITES)
expected=$(for s in $(seq 0 11); do jr_slot_lines "$s" 2 | sed "s/^/slot $s: /"; done)
actual=$(grep -E "$slot_sites" "$log" |
    sed -E 's/^\[[0-9\/]+ 02:([0-9]{2}):[0-9]{2}\]: \[varotasks: ([a-z_A-Z]+)\] /\1 \2: /' |
    awk '{ $1 = "slot " int($1 / 5) ":"; print }')
expect_text "slot of each slot job" "$expected" "$actual"
for s in $(seq 1 11); do
    boundary=$(slot_start "$s"):00
    first=$(grep -m 1 -E "^\[03/09 $(slot_start "$s"):" "$log")
    expect_time_in "slot $s's first job" "$(jr_log_time "$first")" "$boundary" \
        $(($(jr_secs "$boundary") + 1))
done
expect_time_in "slot 0's first job" "$(jr_log_time "$(grep -m 1 '(545)' "$log")")" "$start" \
    $(($(jr_secs "$start") + MC_SLACK))
