# shellcheck shell=bash
# The programs' footprint beside a bare sleep, on the real clock (libfaketime
# would add its own pages): the watchdog idle after 10 passes against a real
# PostgreSQL, the job runner asleep between slots, each beside a sleep started
# the same way (from a copy of its own, as no other process maps a program's
# pages) and measured in the same moment. Each is shown by kind of mapping
# (Pss and private memory, Private_Clean plus Private_Dirty), and the private
# memory of each is at most 1.5 times the sleep's (the smallest program linked
# against the same C library). The budget leaves out the C library's and the
# loader's clean pages, which are private only while no other process runs the
# same functions (32 KiB of the watchdog's one time, none the next, with the
# same binary). With the C++ exception runtime linked in, the watchdog's was
# 1.7 to 1.8 times the sleep's and the job runner's 1.6. An i386 build beside this
# machine's own (amd64) sleep is only shown: their C libraries differ.
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/footprint.sh"

watchdog_budget=150 # percent of the sleep's private memory
runner_budget=150
passes_wanted=10

pg_init /opt/sandbox/pg && pg_start /opt/sandbox/pg 127.0.0.5 5432 || fail "no database"

"$WD_WORK/subreaper" "$WD_WORK/footprint.status" "$WD_BIN" -debug \
    </dev/null >"$WD_WORK/footprint.out" 2>"$WD_WORK/footprint.err" &
watchdog=$(wd_child_pid footprint)
# Each sleep runs from a copy of its own, as each program does.
own_sleep_copy "$WD_WORK/sleep-beside-watchdog" && own_sleep_copy "$WD_WORK/sleep-beside-runner" ||
    fail "no copy of sleep"
"$WD_WORK/subreaper" "$WD_WORK/sleep.status" "$WD_WORK/sleep-beside-watchdog" 100000 \
    </dev/null >/dev/null 2>&1 &
watchdog_sleep_reaper=$!

# The job runner sleeps until its next five-minute slot; in the hour's last
# ten minutes its local time is set half an hour on, so that a slot is left
# to sleep for (the last slot ends the run at once).
runner_tz=UTC
[ "$(date -u +%-M)" -lt 50 ] || runner_tz="<+0030>-0:30"
TZ=$runner_tz VARO_HOME=$VARO_ROOT "$VARO_BIN_DIR/jobrunner/varotasks" </dev/null >/dev/null 2>&1 &
runner=$!
"$WD_WORK/sleep-beside-runner" 100000 </dev/null >/dev/null 2>&1 &
runner_sleep=$!

# A pass every 5 s, then in its pause with no command running.
wait_until $((passes_wanted * 5 + 60)) at_least "$passes_wanted" wd_passes footprint ||
    fail "fewer than $passes_wanted passes: $(wd_passes footprint)"
idle() { in_pause "$watchdog" && no_children "$watchdog"; }
wait_until 30 idle || fail "the watchdog was never idle"
wait_until 30 sleeping "$runner" || fail "the job runner never slept between slots"
watchdog_sleep=$(pgrep -P "$watchdog_sleep_reaper") || fail "no sleep beside the watchdog"
wait_until 10 sleeping "$watchdog_sleep" || fail "the sleep beside the watchdog never slept"
wait_until 10 sleeping "$runner_sleep" || fail "the sleep beside the job runner never slept"

# check_beside NAME PID SLEEP_PID BUDGET: shows PID beside its sleep and
# checks its budget; one over it is named in $over.
over=
check_beside() {
    local ratio
    beside_sleep "$1" "$2" "$3"
    if ! same_machine "/proc/$2/exe" "/proc/$3/exe"; then
        echo "  ($1 is built for another machine than the sleep: no budget checked)"
        return 0
    fi
    ratio=$(private_ratio_percent "$2" "$3")
    [ -n "$ratio" ] && [ "$ratio" -le "$4" ] ||
        over+="$1: private memory [$ratio]% of the sleep's, over its budget of $4%; "
}
check_beside "varomgrmon after $(wd_passes footprint) passes" "$watchdog" "$watchdog_sleep" "$watchdog_budget"
check_beside "varotasks between slots" "$runner" "$runner_sleep" "$runner_budget"
[ -z "$over" ] || fail "$over"

kill -TERM "$runner" "$runner_sleep" "$watchdog_sleep" "$watchdog"
wait "$runner" "$runner_sleep" 2>/dev/null
wait_until 30 grep -q "^$watchdog " "$WD_WORK/footprint.status" || fail "the watchdog did not end"
