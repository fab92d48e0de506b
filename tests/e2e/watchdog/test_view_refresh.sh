# shellcheck shell=bash
# The operator's view never stands still while the watchdog lives, and says
# so when it stops. With a real PostgreSQL as the administration database,
# on a clock ten times faster than real time:
# - idle (nothing changes from pass to pass), the metrics file is rewritten
#   at most 30 s apart (the pass's own seconds, plus one pass);
# - while "S99MANAGER start" hangs past its 300-second bound, the file and
#   the status line go out again every 30 s of the wait, saying what is
#   waited for and since when, with the pass count standing still; after the
#   bound the wait is over and counted as an overrun;
# - at SIGTERM the file is written once more, saying the watchdog stopped,
#   and so does the last status line.
# A stall alert can then tell a long recovery from a stalled watchdog, and a
# stopped watchdog from either.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=10
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/lib/operator_view.sh"

notify=/opt/sandbox/notify.sock
metrics=/opt/sandbox/metrics
# A refresh is due 30 s after the last write; the pass that notices it may
# end up to one pass (a 5 s pause and its probes) later.
refresh_gap_limit=36
journal_listen
status_listen "$notify"
mkdir "$metrics"
metrics_watch "$metrics"
pg_admin_and_quarantine /opt/sandbox
start_standin_daemon euqutil

# updates_from N: each version's update time from the Nth version kept on,
# one a line.
updates_from() {
    local file
    metrics_versions | tail -n +"$1" | while read -r file; do
        metrics_value "$file" varomgrmon_last_update_timestamp_seconds
    done
}

# largest_gap: the longest time between two successive updates read on
# standard input, in seconds.
largest_gap() {
    awk 'NR > 1 && $1 - last > gap { gap = $1 - last } { last = $1 } END { print gap + 0 }'
}

version_count() { metrics_versions | wc -l; }

# shellcheck disable=SC2034 # read by wd_launch (lib/watchdog.sh)
WD_ENV=(NOTIFY_SOCKET="$notify" VARO_METRICS_DIR="$metrics")
wd_launch refresh -debug
pid=$(wd_child_pid refresh)
wait_passes refresh 3

# --- idle: refreshed at most 30 s apart --------------------------------------
first=$(version_count)
# Four refreshes or more of an idle watchdog, 120 s of its clock at least.
wait_until 60 at_least $((first + 4)) version_count ||
    fail "an idle watchdog wrote $(($(version_count) - first)) versions in 60 real seconds"
gap=$(updates_from "$first" | largest_gap)
[ "$gap" -le "$refresh_gap_limit" ] ||
    fail "an idle watchdog's file went $gap s without a write (at most $refresh_gap_limit)"
echo "idle: largest gap between writes $gap s"

# --- a hung control script: refreshed during the wait -------------------------
touch "$VARO_ROOT/config/S99MANAGER.hang.start"
waiting_versions() {
    local file
    for file in $(metrics_versions | tail -n +"$before_kill"); do
        [ "$(metrics_value "$file" varomgrmon_waiting command=S99MANAGER)" = 1 ] && echo "$file"
    done
}
waiting_count() { waiting_versions | wc -l; }
before_kill=$(($(version_count) + 1))
kill -KILL "$(manager_pids | head -n 1)"
wait_record 2 "S99MANAGER	start"
# Once the wait's first refresh is out, the hung copy is long past its look
# at the file: the next start, after the bound, starts the manager.
wait_until 30 at_least 1 waiting_count || fail "no version while S99MANAGER start hung"
rm -f "$VARO_ROOT/config/S99MANAGER.hang.start"
# 302 s of pause and wait: nine refreshes or more.
wait_until 60 at_least 9 waiting_count ||
    fail "only $(waiting_count) versions while S99MANAGER start hung"
mapfile -t during < <(waiting_versions)
passes=$(metrics_value "${during[0]}" varomgrmon_passes_total)
since=$(metrics_value "${during[0]}" varomgrmon_waiting_since_timestamp_seconds)
[ "$since" -gt 0 ] || fail "the wait has no start time"
for file in "${during[@]}"; do
    expect_eq "passes while waiting" "$passes" "$(metrics_value "$file" varomgrmon_passes_total)"
    expect_eq "the wait's start" "$since" \
        "$(metrics_value "$file" varomgrmon_waiting_since_timestamp_seconds)"
done
gap=$(for file in "${during[@]}"; do
    metrics_value "$file" varomgrmon_last_update_timestamp_seconds
done | largest_gap)
[ "$gap" -le "$refresh_gap_limit" ] ||
    fail "during the wait the file went $gap s without a write (at most $refresh_gap_limit)"
echo "waiting: ${#during[@]} versions, largest gap $gap s"
wait_status 10 "^pass $passes: waiting for S99MANAGER since [0-9]{2}:[0-9]{2}:[0-9]{2}; "
# The bound: the wait is over and counted; the next passes go on.
overran() {
    local last
    last=$(metrics_versions | tail -n 1)
    [ "$(metrics_value "$last" varomgrmon_bound_overruns_total command=S99MANAGER)" = 1 ] &&
        [ "$(metrics_value "$last" varomgrmon_waiting command=S99MANAGER)" = 0 ]
}
wait_until 60 overran || fail "the hung S99MANAGER was not counted as an overrun at its bound"
wait_until 30 manager_running || fail "no manager after the hung start"

# --- a clean stop: the file says so -----------------------------------------
kill -TERM "$pid"
wait_until 20 test -n "$(wd_status refresh "$pid")" || fail "the watchdog did not end on SIGTERM"
expect_eq "exit status" 0 "$(wd_status refresh "$pid")"
last=$(metrics_versions | tail -n 1)
expect_eq "the last version's running" 0 "$(metrics_value "$last" varomgrmon_running)"
wait_status 10 "^pass [0-9]+: watchdog stopped; "
metrics_promtool "$last" "${during[0]}"
metrics_summaries "$last" "${during[0]}"
echo "ok: refreshed while idle and while waiting, stopped said so"
