# shellcheck shell=bash
# Figures of the job runner, in a sandbox:
#   - resident memory and Pss while it sleeps between slots, on the real
#     clock (libfaketime would add its own pages to the process), then by
#     kind of mapping beside a bare sleep started the same way: Pss, private
#     memory and the ratio of the private memories;
#   - its own CPU time over a whole simulated hour (60 times real speed),
#     the scripts it starts excluded, and its resident memory;
#   - at real speed, how late the first job of a few slots starts after the
#     slot's five-minute boundary (SLOTS slots from 02:05, default 3: about
#     ten minutes; 0 skips this part).
# Run: bench/run.sh BIN_DIR jobrunner_figures.sh
# A build for another architecture runs under the emulator VARO_EMULATOR (see
# watchdog_figures.sh); only its memory is measured then, as libfaketime
# cannot reach into an emulated program.
source "$E2E_ROOT/lib/jobrunner.sh"
source "$PROJECT_ROOT/bench/figures_lib.sh"
slots=${SLOTS:-3}

# A run on the real clock sleeps until its next five-minute slot once its
# hour jobs are launched; it is measured there and then stopped.
# shellcheck disable=SC2086 # the emulator's command line is split on purpose
${VARO_EMULATOR:-} "$JR_BIN" </dev/null >/dev/null 2>&1 &
real_run=$!
wait_until 60 sleeping "$real_run" || fail "the run never slept"
echo "sleeping between slots: $(memory_figures "$real_run")"
if [ -z "${VARO_EMULATOR:-}" ]; then
    pss_by_mapping "$real_run" | sed 's/^/    /'
    # A bare sleep started the same way beside it, from a copy of its own
    # (as the program is), measured in the same moment.
    mkdir -p /opt/sandbox && own_sleep_copy /opt/sandbox/sleep-beside || fail "no copy of sleep"
    /opt/sandbox/sleep-beside 100000 </dev/null >/dev/null 2>&1 &
    sleep_pid=$!
    wait_until 10 sleeping "$sleep_pid" || fail "the sleep beside it never slept"
    beside_sleep varotasks "$real_run" "$sleep_pid"
    kill "$sleep_pid"
    wait "$sleep_pid"
    rm -f /opt/sandbox/sleep-beside
fi
kill -TERM "$real_run"
wait "$real_run"
jr_reset
[ -z "${VARO_EMULATOR:-}" ] || exit 0

# Samples the runner's own CPU time (nanoseconds on a CPU, from the
# scheduler, its children not included) and memory until it ends; prints the
# last sample: "cpu_ns rss_kib peak_kib".
sample_until_end() {
    local last="0 0 0" now
    while process_running "$1"; do
        now="$(awk '{print $1}' "/proc/$1/schedstat" 2>/dev/null)"
        now="$now $(awk '/^VmRSS/ {r=$2} /^VmHWM/ {h=$2} END {print r, h}' "/proc/$1/status" 2>/dev/null)"
        [ "$(wc -w <<<"$now")" -eq 3 ] && last=$now
        sleep 0.1
    done
    echo "$last"
}

jr_start "2024-03-09 02:00:00" 60
read -r cpu rss peak < <(sample_until_end "$JR_PID")
jr_wait_end
echo "whole simulated hour (status $JR_STATUS): own CPU $(awk -v t="$cpu" 'BEGIN { printf "%.1f", t / 1e6 }') ms, resident memory $rss KiB (peak $peak KiB)"
[ "$slots" -gt 0 ] || exit 0

# Real speed: the first job of each slot notes its start to the nanosecond.
times=$VARO_ROOT/log/first-job.times
for name in S99REPORT S99UPDATE; do
    rm -f "$VARO_ROOT/script/$name"
    printf '#!/bin/bash\necho "$(date +%%H:%%M:%%S.%%N) %s $*" >>%s\n' "$name" "$times" \
        >"$VARO_ROOT/script/$name"
    chmod 755 "$VARO_ROOT/script/$name"
done
jr_start "2024-03-09 02:04:55" 1
# slots_seen: the first jobs noted their starts in as many minutes as there are slots.
slots_seen() { [ "$(cut -d' ' -f1 "$times" 2>/dev/null | cut -c1-5 | sort -u | wc -l)" -ge "$slots" ]; }
wait_until $((slots * 300 + 60)) slots_seen
kill -TERM "$JR_PID" 2>/dev/null
awk '{
    split($1, t, ":"); slot_minute = int(t[2] / 5) * 5
    key = t[1] ":" slot_minute
    if (!(key in seen) && t[2] % 5 == 0 && t[2] != 4) {
        seen[key] = 1
        printf "slot at %s:%02d:00, first job %s %s: %.1f ms after the boundary\n",
            t[1], slot_minute, $2, $3, (t[3] + 0) * 1000
    }
}' "$times" | head -n "$slots"
