# A run started at 02:00:20 on the 9th with the default settings: the hour jobs
# of hour 2, then slots 0 to 11, each slot at its five-minute boundary.
# Every slot's jobs must end before the next boundary for no slot to be
# skipped, so the run starts early in slot 0 and goes at JR_SLOT_RATE.
source "$E2E_ROOT/lib/jobrunner.sh"
jr_reset
start=02:00:20
slack=$(jr_slack "$JR_SLOT_RATE")

jr_start "2024-03-09 $start" "$JR_SLOT_RATE"
wait_until 10 test -s "$JR_PIDFILE" || fail "no pid file while the run goes on"
expect_eq "pid file during the run" "$JR_PID" "$(cat "$JR_PIDFILE")"
jr_wait_end
expect_eq "exit status" 0 "$JR_STATUS"
[ ! -e "$JR_PIDFILE" ] || fail "pid file left behind after the normal end"

log=$(jr_log 20240309)
cat "$log"
# The day's first run opens the file: no separator block above "Enter".
head -n 1 "$log" | grep -qE '^\[03/09 [0-9:]{8}\]: \[varotasks: main\] Enter \(193\)$' ||
    fail "first line of the day's log: $(head -n 1 "$log")"
expect_time_in "Enter" "$(jr_log_time "$(head -n 1 "$log")")" "$start" $(($(jr_secs "$start") + slack))

expected=$(
    jr_settings_lines 23 1 5 0
    jr_exec_line "/script/S99CLEANEXPIRE &" 430
    jr_exec_line "/script/db_maintain.sh analyze &" 440
    for s in $(seq 0 11); do jr_slot_lines "$s" 2; done
    echo "main: Left (636)"
)
expect_text "log messages" "$expected" "$(jr_messages "$log")"

# Each slot's jobs are announced within the slot: slot 0 from 02:00:20 on,
# slot n in the minutes 5n to 5n + 4, and its first job at its start, late by
# no more than the machine's lag.
slot_sites='\((545|553|561|570|580|590|596|606)\)$'
expected=$(for s in $(seq 0 11); do jr_slot_lines "$s" 2 | sed "s/^/slot $s: /"; done)
actual=$(grep -E "$slot_sites" "$log" |
    sed -E 's/^\[[0-9\/]+ 02:([0-9]{2}):[0-9]{2}\]: \[varotasks: ([a-z_A-Z]+)\] /\1 \2: /' |
    awk '{ $1 = "slot " int($1 / 5) ":"; print }')
expect_text "slot of each slot job" "$expected" "$actual"
for s in $(seq 1 11); do
    boundary=$(printf '02:%02d:00' $((5 * s)))
    first=$(grep -m 1 -E "^\[03/09 02:$(printf %02d $((5 * s))):" "$log")
    expect_time_in "slot $s's first job" "$(jr_log_time "$first")" "$boundary" \
        $(($(jr_secs "$boundary") + slack))
done
expect_time_in "slot 0's first job" "$(jr_log_time "$(grep -m 1 '(545)' "$log")")" "$start" \
    $(($(jr_secs "$start") + slack))

# What the stand-ins recorded, slot by slot (background jobs included).
expect_text "jobs recorded 02:00-02:05" \
    "$(
        {
            jr_slot_jobs 0 2
            printf 'S99CLEANEXPIRE\t\ndb_maintain.sh\tanalyze\n'
        } | LC_ALL=C sort
    )" "$(jr_record_jobs 02:00 02:05)"
for s in $(seq 1 11); do
    from=$(printf '02:%02d' $((5 * s)))
    to=$(printf '02:%02d' $((5 * s + 5)))
    [ "$s" -eq 11 ] && to=03:00
    expect_text "jobs recorded $from-$to" "$(jr_slot_jobs "$s" 2)" "$(jr_record_jobs "$from" "$to")"
done
expect_text "jobs recorded after the hour" "" "$(jr_record_jobs 03:00 99:99)"
