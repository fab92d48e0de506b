# shellcheck shell=bash
# Fault row "hung scripts": "S99MANAGER restart" and "rcVaro
# restart_others_hang" never end, and a quarantine database (a real
# PostgreSQL on a second host, cut off) asks for both every third pass, on a
# clock 30 times faster than real time (the peer-list command's 10-second
# bound still a third of a real second), across many wait bounds. The
# watchdog stops waiting for each copy after its bound and must not pile them
# up: its live children stay within the cap of abandoned copies per script
# (two scripts, plus one short command), a launch past the cap is skipped,
# launches resume once a copy has ended, and its descriptors and resident
# size stay flat. Once the scripts and the database behave again, nothing is
# lost.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=30
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/proc_readings.sh"

row=hung-scripts
# The cap of abandoned copies per script that the watchdog promises.
cap=2
rounds_wanted=$((2 * cap + 4))
canary_plant

pg_admin_and_quarantine /opt/sandbox
start_standin_daemon euqutil

wd_launch_supervising hung 3
pid=$(wd_child_pid hung)
out=$(wd_out hung)

# Samples, each 0.1 s: live children, and while the watchdog pauses (no
# socket or pipe of a pass open) its descriptors and resident size.
samples=$FAULTS_WORK/samples
(
    while process_running "$pid"; do
        fds=- rss=-
        if in_pause "$pid"; then
            fds=$(proc_fd_count "$pid")
            rss=$(proc_status_kb "$pid" VmRSS)
        fi
        echo "$(proc_live_children "$pid") $fds $rss"
        sleep 0.1
    done
) >"$samples" &
sampler=$!

# hung_copies NAME: the watchdog's live children that are copies of NAME.
hung_copies() {
    local child
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        process_running "$child" && awk -F'\t' -v n="$1" -v p="$child" '$2 == n && $3 == p { print p }' "$RECORD.pids"
    done
}
rounds() { count_lines "$out" '^set need_restart_hang_process because of euq db$'; }
skipped() { count_lines "$out" 'launch skipped$'; }
touch "$VARO_ROOT/config/S99MANAGER.hang.restart" "$VARO_ROOT/config/rcVaro.hang.restart_others_hang"
peer_cut
wait_until 60 at_least 2 rounds ||
    fail "no rounds of restarts; last lines: $(tail -n 8 "$out" | tr "\n" "|")"
# The first figures once both scripts have hung through a bound.
wait_until 60 at_least 2 record_count "S99MANAGER	restart" || fail "no second manager restart"
# Descriptors and resident size of a stretch of samples: the fewest
# descriptors seen (a pass's socket or pipe may be open at any one sample, a
# leak raises them all) and the last resident size.
figures() {
    awk '$2 != "-"' "$samples" | "$@" | awk 'NR == 1 || $2 < f { f = $2 } { r = $3 } END { print f, r }'
}
first=$(figures tail -n 20)
wait_until 120 at_least "$rounds_wanted" rounds ||
    fail "only $(rounds) rounds in 120 s (children now: $(proc_live_children "$pid"))"
wait_until 30 at_least 2 skipped || fail "no launch skipped past the cap"

# One abandoned copy of rcVaro ends: its launches resume at the next round.
launches=$(record_count "rcVaro	restart_others_hang")
copy=$(hung_copies rcVaro | head -n 1)
[ -n "$copy" ] || fail "no hung copy of rcVaro left running"
kill -KILL "$copy"
wait_record $((launches + 1)) "rcVaro	restart_others_hang" 60
last=$(figures tail -n 20)
kill "$sampler"
wait "$sampler" 2>/dev/null
most=$(awk '{ if ($1 > m) m = $1 } END { print m + 0 }' "$samples")
measured "$row" "cap=$cap" "rounds=$(rounds)" "skipped_launches=$(skipped)" \
    "S99MANAGER_restart_launches=$(record_count "S99MANAGER	restart")" \
    "rcVaro_launches=$(record_count "rcVaro	restart_others_hang")" "children_at_most=$most" \
    "fds_before=${first% *}" "fds_after=${last% *}" "VmRSS_kB_before=${first#* }" "VmRSS_kB_after=${last#* }"
[ "$most" -le $((2 * cap + 1)) ] || fail "$most live children, more than $((2 * cap + 1))"
expect_eq "descriptors between passes" "${first% *}" "${last% *}"
[ "${last#* }" -le $((${first#* } + 256)) ] || fail "resident size grew from ${first#* } to ${last#* } kB"

# The scripts and the quarantine database behave again.
rm -f "$VARO_ROOT/config/S99MANAGER.hang.restart" "$VARO_ROOT/config/rcVaro.hang.restart_others_hang"
# shellcheck disable=SC2046 # split on purpose: one argument a pid
kill -KILL $(hung_copies rcVaro) $(hung_copies S99MANAGER) 2>/dev/null
peer_restore
wait_passes hung 4 30
call_record_mark
wait_passes hung 3 30
faults_nothing_lost "$row" hung
started=$(faults_now_ms)
kill -TERM "$pid"
status=$(wd_wait_exit hung "$pid" 20)
measured "$row" "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$status"
expect_eq "status" 0 "$status"
echo ok
