#!/bin/bash
# The job runner's part of the demo: one simulated hour of varotasks on an
# accelerated clock (60 times real time, so about a minute), against the
# installation at ROOT (laid out from the sandbox when it is empty), then the
# jobs it started, slot by slot, at their simulated times.
# Usage: demo-jobrunner.sh ROOT   (VARO_BIN_DIR names the build folder)
set -u
root=${1:?usage: demo-jobrunner.sh ROOT}
project=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${VARO_BIN_DIR:?VARO_BIN_DIR must name the build folder}
start_time=${DEMO_HOUR:-2024-03-03 00:00:00}
speed=${DEMO_SPEED:-60}
export TZ=UTC

say() { printf '\n==> %s\n' "$*"; }

if [ ! -d "$root/script" ]; then
    cp -a "$project/sandbox/varo/." "$root/"
fi
mkdir -p "$root/log"
record=$root/log/jobrunner.record
rm -f "$record"

say "varotasks: one hour from $start_time, simulated at ${speed}x (about $((3600 / speed)) s)"
echo "    Hour 0 on the 3rd of the month: the log purge, the job getter, the"
echo "    pp purge and the java release run once; then every five-minute slot"
echo "    gets its update, digest, reindex and report jobs."
VARO_HOME=$root STANDIN_RECORD=$record LD_PRELOAD="$bin_dir/sandbox/libsleepfix.so" \
    FAKETIME_DONT_RESET=1 faketime -f "@$start_time x$speed" "$bin_dir/jobrunner/varotasks" \
    </dev/null >/dev/null 2>&1
status=$?
echo "    varotasks ended with status $status"
# Background jobs may still be writing their record lines.
sleep 1

say "Jobs started, by slot (simulated time, script, arguments)"
awk -F'\t' '
    { split($1, dt, " "); split(dt[2], hms, ":"); slot = int(hms[2] / 5) }
    slot != last { printf "    slot %2d (minute %02d)\n", slot, slot * 5; last = slot }
    { printf "        %s  %-26s %s\n", dt[2], $2, $3 }
' last=-1 "$record"

log=$(ls "$root"/log/varotasks.debug.* 2>/dev/null | head -n 1)
say "The run's debug log ($(wc -l <"$log") lines), first and last lines:"
head -n 6 "$log" | sed 's/^/    /'
echo "    ..."
tail -n 3 "$log" | sed 's/^/    /'
if [ -n "${DEMO_OUT:-}" ] && [ "$root" != /opt/kelp/varo ]; then
    cp "$log" "$record" "$DEMO_OUT/" 2>/dev/null
fi
exit "$status"
