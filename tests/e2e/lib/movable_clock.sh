# shellcheck shell=bash
# A job-runner run stepped through its slots on the movable clock, for the
# scenarios that check every slot exactly. It brings jobrunner.sh, faults.sh
# and preload.sh (the movable clock, libfaketime and the shim builder).
#
# After a slot the run pauses (sleep 5), reads the clock, and sleeps up to the
# next boundary (schedule.cpp). A run started with mc_start reads its clock
# from the file that preload_clock_set rewrites, and each of its sleeps waits
# for the scenario (the sleep gate, sleep_gate.c), which meets it twice a
# slot:
# - at the pause, once the slot's jobs are on record (mc_slot_worked), the
#   clock is set to the last second before the next boundary, where the run
#   reads it after the pause (mc_cross_boundary);
# - at the sleep up to the boundary, the run must have asked for exactly that
#   one second, and the clock is set to the boundary, where the run's next
#   slot begins.
# The clock crosses a boundary only when the scenario sets it there, after
# the slot before it is done, so a busy machine delays a run but cannot make
# it skip a slot, and no check needs a budget for the machine's lag.
#
# What makes the steps exact is how libfaketime takes a setting "@TIME xRATE"
# from the file: a process takes a changed setting at its first clock reading
# after the change, and counts on from TIME from that moment. So the run reads
# the time set however late it comes to read it, and a job started later reads
# it at its own start; a sleep lasts its seconds divided by the RATE of the
# setting that the process took last. The reading that takes the setting comes
# out a little early (its real time was read before the setting was taken, by
# as long as reading the file takes), so each time is set nine tenths of a
# second on: that reading still gives the second set.

[ -z "${_VARO_LIB_MOVABLE_CLOCK:-}" ] || return 0
_VARO_LIB_MOVABLE_CLOCK=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"
source "${BASH_SOURCE[0]%/*}/jobrunner.sh"
source "${BASH_SOURCE[0]%/*}/faults.sh"
source "${BASH_SOURCE[0]%/*}/preload.sh"

# The clock runs at real speed: a slot's lines fall within seconds of its
# boundary, the pause after it lasts five seconds and the sleep up to the
# next boundary one.
MC_RATE=1
# Fake seconds that a time the scenario does not set may lie after the one it
# set (a run's start up to its first line, a slot's first job up to a later
# one, a job's own start up to its record): JR_LAG at that rate.
# shellcheck disable=SC2034 # read by the scenarios that source this
MC_SLACK=$((JR_LAG * MC_RATE))
# Real seconds for a run to come to its next sleep, its jobs included (a
# check that passes returns at once).
MC_STEP_LIMIT=120

# mc_start "YYYY-MM-DD hh:mm:ss": one run in the background on the movable
# clock from that time, its sleeps gated. Sets JR_PID and
# JR_WRAPPER (the same process), JR_WHEN and JR_RUN_LIMIT for jr_wait_end.
mc_start() {
    local gate
    gate=$(preload_build_shim "$E2E_ROOT/lib/sleep_gate.c" sleep_gate) || fail "sleep gate not built"
    MC_GATE=$FAULTS_WORK/sleep_gate
    rm -rf "$MC_GATE"
    mkdir -p "$MC_GATE"
    : >"$MC_GATE/granted"
    MC_SLEEPS=0
    # shellcheck disable=SC2034 # read by jr_wait_end (jobrunner.sh)
    JR_RUN_LIMIT=$MC_STEP_LIMIT
    preload_jr_start_movable "$1" "$MC_RATE" "$gate" SLEEP_GATE_DIR="$MC_GATE"
}

# mc_set "YYYY-MM-DD hh:mm:ss": the movable clock reads that second (0.9 s
# into it), from each process's next reading on.
mc_set() { preload_clock_set "$1.9"; }

# mc_next_sleep WHAT SECONDS: waits until the run has asked for its next
# sleep, which must be of SECONDS; fails with WHAT when it is another or does
# not come. The run waits there until mc_grant.
mc_next_sleep() {
    local want=$((MC_SLEEPS + 1))
    wait_until "$MC_STEP_LIMIT" mc_asked_or_ended "$want"
    [ "$(mc_sleeps_asked)" -ge "$want" ] || fail "$1: the run never asked for it"
    MC_SLEEPS=$want
    expect_eq "$1: seconds asked" "$2" "$(sed -n "${want}p" "$MC_GATE/asked")"
}
mc_sleeps_asked() { cat "$MC_GATE/asked" 2>/dev/null | wc -l; }
mc_asked_or_ended() { [ "$(mc_sleeps_asked)" -ge "$1" ] || process_ended "$JR_PID"; }

# mc_grant: the run takes the sleep it asked for last.
mc_grant() { echo granted >>"$MC_GATE/granted"; }

# mc_slot_worked FROM TO JOBS: the run has worked a slot whose jobs JOBS
# (sorted "name<TAB>arguments" lines) the stand-ins record from FROM up to TO
# (hh:mm): it pauses five seconds, and the jobs, background ones included,
# are on record then.
mc_slot_worked() {
    local count
    count=$(printf '%s\n' "$3" | sed '/^$/d' | wc -l)
    mc_next_sleep "pause after the jobs recorded $1-$2" 5
    wait_until "$JR_WAIT" mc_jobs_in "$1" "$2" "$count"
    expect_text "jobs recorded $1-$2" "$3" "$(jr_record_jobs "$1" "$2")"
}
mc_jobs_in() { [ "$(jr_record_jobs "$1" "$2" | wc -l)" -ge "$3" ]; }

# mc_cross_boundary DAY BOUNDARY: the run, at its pause after a slot, reads
# the clock in the last second before BOUNDARY (hh:mm:ss) of DAY, must sleep
# exactly up to it, and wakes there.
mc_cross_boundary() {
    local boundary last_second
    boundary=$(jr_secs "$2")
    last_second=$(jr_clock $((boundary - 1)))
    mc_set "$1 $last_second"
    mc_grant
    mc_next_sleep "sleep from $last_second up to the boundary" 1
    mc_set "$1 $2"
    mc_grant
}

# mc_wait_end: waits for the run to end (sets JR_STATUS, as jr_wait_end); it
# must not have asked for a sleep after the last one the scenario met.
mc_wait_end() {
    jr_wait_end
    expect_eq "sleeps asked after the last slot" "$MC_SLEEPS" "$(mc_sleeps_asked)"
}
