# shellcheck shell=bash
# A starter may hand varotasks SIGTERM and SIGINT ignored and blocked, and
# SIGCHLD ignored (ignored dispositions and the blocked mask survive fork and
# exec). The run undoes that before its first message: its own signal state
# is clean, its waited-for jobs are waited for in order, a newer run's SIGTERM
# ends it and so does a SIGINT.
source "$E2E_ROOT/lib/jobrunner.sh"

# The starter: env sets the state, then the faketime wrapper and the run
# inherit it.
starter=(env --ignore-signal=TERM --ignore-signal=INT --ignore-signal=CHLD
    --block-signal=TERM --block-signal=INT)
# Bits of /proc/PID/status's signal masks (signal N is bit N - 1).
term_int=$(((1 << 14) | (1 << 1)))
term_int_chld=$((term_int | (1 << 16)))

# signal_mask PID FIELD: the hex mask of that SigXxx field, as a number.
signal_mask() {
    local hex
    hex=$(awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null)
    [ -n "$hex" ] || fail "no $2 for process $1"
    echo $((16#$hex))
}

# state_undone PID: the process neither ignores nor blocks any of them.
state_undone() {
    [ $(($(signal_mask "$1" SigIgn) & term_int_chld)) -eq 0 ] &&
        [ $(($(signal_mask "$1" SigBlk) & term_int)) -eq 0 ]
}

# start_as_handed "YYYY-MM-DD hh:mm:ss" RATE: one run in the background with
# the starter's signal state, as jr_start starts one; then checks that the
# wrapper really holds that state and that the run holds none of it. While
# system() waits for a job, the run ignores SIGINT (and blocks SIGCHLD) for
# that while, so the run's state is polled until it shows between jobs.
start_as_handed() {
    # shellcheck disable=SC2034 # read by jr_hung (lib/jobrunner.sh)
    JR_WHEN=$1
    # shellcheck disable=SC2034 # read by jr_wait_end (lib/jobrunner.sh)
    JR_RUN_LIMIT=$((2 * 3600 / $2 + 60))
    jr_command "$1" "$2"
    "${starter[@]}" "${JR_CMD[@]}" </dev/null &
    JR_WRAPPER=$!
    JR_PID=
    wait_until "$JR_WAIT" jr_find_child || fail "run at $1 did not start"
    [ -n "$JR_PID" ] || fail "run at $1 ended at once"
    expect_eq "ignored by the starter" "$term_int_chld" \
        $(($(signal_mask "$JR_WRAPPER" SigIgn) & term_int_chld))
    expect_eq "blocked by the starter" "$term_int" $(($(signal_mask "$JR_WRAPPER" SigBlk) & term_int))
    wait_until "$JR_WAIT" state_undone "$JR_PID" ||
        fail "run at $1 still ignores or blocks: SigIgn $(grep SigIgn /proc/"$JR_PID"/status)," \
            "$(grep SigBlk /proc/"$JR_PID"/status)"
}

# 1. A run from 02:00:20 whose first update takes 30 s: slot 0's other jobs
# come after it has ended, in the slot's order. Then a newer run, started in
# minute 59 so that it is short, finds it and sends SIGTERM, which ends it.
jr_reset
echo 30 >"$VARO_ROOT/config/standin.delay1.S99UPDATE"
start_as_handed "2024-03-09 02:00:20" "$JR_SLOT_RATE"
old_pid=$JR_PID
old_wrapper=$JR_WRAPPER
wait_until "$JR_WAIT" jr_recorded S99REPORT "-s start" || fail "slot 0 was not worked through"
update=$(jr_secs "$(jr_record_time S99UPDATE start)")
digest=$(jr_secs "$(jr_record_time S99DIGEST "")")
((digest >= update + 30)) || fail "S99DIGEST at $(jr_clock "$digest"), before the update ended"
expected=$(
    jr_settings_lines 23 1 5 0
    jr_exec_line "/script/S99CLEANEXPIRE &" 430
    jr_exec_line "/script/db_maintain.sh analyze &" 440
    jr_slot_lines 0 2
)
expect_text "the run's messages up to slot 0's end" "$expected" \
    "$(jr_messages "$(jr_log 20240309)" | head -n "$(wc -l <<<"$expected")")"

jr_run "2024-03-09 02:59:00" "$(jr_rate_within 60)"
expect_eq "exit status of the newer run" 0 "$JR_STATUS"
grep -qF "[varotasks: main] The old process '$old_pid' is running (285)" "$(jr_log 20240309)" ||
    fail "the newer run did not find the older one running"
wait_until "$JR_WAIT" process_ended "$old_pid" || fail "the older run outlived the newer run's SIGTERM"
wait_until "$JR_WAIT" process_ended "$old_wrapper" || fail "the older run's wrapper never ended"

# 2. A SIGINT ends a run as well. The run ignores SIGINT only while system()
# waits for a job, so it is sent again until it lands.
jr_reset
start_as_handed "2024-03-09 02:00:20" "$JR_SLOT_RATE"
interrupted() {
    kill -INT "$JR_PID" 2>/dev/null
    process_ended "$JR_PID"
}
wait_until "$JR_WAIT" interrupted || fail "SIGINT did not end the run"
jr_wait_end
