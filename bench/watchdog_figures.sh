# shellcheck shell=bash
# Figures of the running watchdog at real speed (no accelerated clock), in a
# sandbox with a real PostgreSQL as the administration database:
#   - resident memory and Pss, idle, after 1 and after PASSES passes
#     (default 100), then by kind of mapping beside a bare sleep started the
#     same way: Pss, private memory and the ratio of the private memories;
#   - its own CPU time per pass, children excluded;
#   - its CPU time per minute over those passes, without and with the
#     commands it runs (the peer-list command of every pass among them);
#   - the time from a killed manager to its new process running;
#   - the time from SIGTERM to exit during the pause.
# Run: bench/run.sh BIN_DIR watchdog_figures.sh
# A build for another architecture runs under the emulator VARO_EMULATOR
# (e.g. "qemu-i386 -B 0x100000000" with VARO_GUEST_BASE=0x100000000, so that
# only the guest's memory is counted); its CPU and time figures are then the
# emulator's.
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/watchdog.sh"
source "$PROJECT_ROOT/bench/figures_lib.sh"
passes_wanted=${PASSES:-100}
now() { date +%s.%N; }
elapsed_ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
# Nanoseconds on a CPU, from the scheduler; children not included.
own_cpu_ns() { awk '{print $1}' "/proc/$1/schedstat"; }

pg_init /opt/sandbox/pg && pg_start /opt/sandbox/pg 127.0.0.5 5432 || fail "no database"

# shellcheck disable=SC2086 # the emulator's command line is split on purpose
"$WD_WORK/subreaper" "$WD_WORK/bench.status" ${VARO_EMULATOR:-} "$WD_BIN" -debug \
    </dev/null >"$WD_WORK/bench.out" 2>"$WD_WORK/bench.err" &
pid=$(wd_child_pid bench)
# Idle: in its pause between passes with no script running.
idle() { in_pause "$1" && no_children "$1"; }

wait_until 60 at_least 1 wd_passes bench || fail "no first pass"
wait_until 30 idle "$pid" || fail "never idle"
echo "idle after 1 pass: $(memory_figures "$pid")"
cpu_start=$(own_cpu_ns "$pid")
read -r ticks_own_start ticks_all_start < <(cpu_ticks "$pid")
seconds_start=$(now)
passes_start=$(wd_passes bench)
wait_until $((passes_wanted * 7 + 60)) at_least "$passes_wanted" wd_passes bench ||
    fail "fewer than $passes_wanted passes"
cpu_end=$(own_cpu_ns "$pid")
read -r ticks_own_end ticks_all_end < <(cpu_ticks "$pid")
seconds=$(awk -v a="$seconds_start" -v b="$(now)" 'BEGIN { print b - a }')
passes_done=$(($(wd_passes bench) - passes_start))
wait_until 30 idle "$pid" || fail "never idle"
echo "idle after $(wd_passes bench) passes: $(memory_figures "$pid")" \
    "(peak VmRSS $(awk '/^VmHWM/ {print $2}' "/proc/$pid/status") KiB)"
if [ -z "${VARO_EMULATOR:-}" ]; then
    pss_by_mapping "$pid" | sed 's/^/    /'
    # A bare sleep started the same way beside it, from a copy of its own
    # (as the program is), measured in the same moment.
    own_sleep_copy "$WD_WORK/sleep-beside" || fail "no copy of sleep"
    "$WD_WORK/subreaper" "$WD_WORK/sleep.status" "$WD_WORK/sleep-beside" 100000 </dev/null >/dev/null 2>&1 &
    sleep_reaper=$!
    wait_until 10 eval 'sleep_pid=$(pgrep -P "$sleep_reaper")' || fail "no sleep beside it"
    # shellcheck disable=SC2154 # set by the eval that wait_until runs above
    wait_until 10 sleeping "$sleep_pid" || fail "the sleep beside it never slept"
    beside_sleep varomgrmon "$pid" "$sleep_pid"
    kill "$sleep_pid"
    wait "$sleep_reaper"
fi
echo "own CPU time per pass (children excluded): $(awk -v t=$((cpu_end - cpu_start)) -v n="$passes_done" 'BEGIN { printf "%.3f", t / 1e6 / n }') ms over $passes_done passes"
echo "CPU time per minute over $(printf '%.0f' "$seconds") s:" \
    "$(ms_per_minute $((ticks_own_end - ticks_own_start)) "$seconds") ms the watchdog alone," \
    "$(ms_per_minute $((ticks_all_end - ticks_all_start)) "$seconds") ms with the commands it ran" \
    "(utime+stime and cutime+cstime, $(getconf CLK_TCK) ticks a second)"

# Each kill lands right as a pause begins, so the figure includes the
# longest wait for the next pass.
for round in 1 2 3 4 5; do
    old=$(manager_pids)
    wait_passes bench 1 30
    wait_until 30 idle "$pid" || fail "never idle"
    t0=$(now)
    kill -KILL "$old"
    wait_until 30 manager_running "$old" || fail "manager not restarted"
    t1=$(now)
    echo "killed manager to new manager running, round $round: $(elapsed_ms "$t0" "$t1") ms"
done

wait_passes bench 1 30
wait_until 30 idle "$pid" || fail "never idle"
t0=$(now)
kill -TERM "$pid"
wait_until 30 grep -q "^$pid " "$WD_WORK/bench.status" || fail "no exit"
t1=$(now)
echo "SIGTERM in the pause to exit: $(elapsed_ms "$t0" "$t1") ms (status $(wd_status bench "$pid"))"
