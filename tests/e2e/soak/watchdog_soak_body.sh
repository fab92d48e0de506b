# shellcheck shell=bash
# Soak of the watchdog: the real varomgrmon -debug on an accelerated clock
# (WD_SPEED, 25 unless set: a 5-second pause takes 200 ms, the peer-list
# command's 10-second bound 400 ms of real time) through PASSES
# passes (the argument, 10000 unless given, rounded up to whole cycles of the
# pattern in watchdog_pattern.sh beside this file, two at the least: the slope
# below needs samples after the first), with a real PostgreSQL as the
# administration database going down and up, a quarantine database on a
# second host that is cut off and restored, and the manager killed with
# SIGKILL every few dozen passes.
#
# Checked (the script ends with status 1 otherwise):
#   - every 25 passes its resident memory, open descriptors, children and
#     zombie children are sampled; memory stays within SOAK_RSS_SLACK KiB
#     (64 unless set) after the first sample, and from the end of the first
#     cycle of the pattern (every path has run once by then) the slope of
#     resident memory over the passes, fitted by least squares, stays under
#     SOAK_SLOPE_LIMIT bytes a pass (200 unless set: a leak of 600 bytes a
#     pass shows within 300 passes); the descriptors and children stay the
#     same, and there is never a zombie;
#   - every killed manager runs again at the next pass;
#   - the recovery actions, the recipient-check switch-offs and the debug
#     lines come as often as the model of the supervision loop predicts for
#     the pattern.
# Run: bench/run.sh BIN_DIR soak_watchdog.sh [PASSES]
WD_SPEED=${WD_SPEED:-25}
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/soak/watchdog_pattern.sh"
source "$E2E_ROOT/soak/priority.sh"

soak_wanted=${1:-10000}
SOAK_TOTAL=$(((soak_wanted + SOAK_CYCLE - 1) / SOAK_CYCLE * SOAK_CYCLE))
((SOAK_TOTAL >= 2 * SOAK_CYCLE)) || SOAK_TOTAL=$((2 * SOAK_CYCLE))
rss_slack=${SOAK_RSS_SLACK:-64}
slope_limit=${SOAK_SLOPE_LIMIT:-200}
mkdir -p "$SOAK_DIR"
echo 0 >"$SOAK_PASSES_FILE"
: >"$SOAK_SAMPLES"
: >"$SOAK_EVENTS"
: >"$SOAK_FAILURES"

# The databases: the administration database on 127.0.0.5 (the relay's LDAP
# host too), a quarantine database on the peer with a connection held open.
pg_admin_and_quarantine "$SOAK_DIR"

# Every killall the watchdog runs is recorded beside the stand-ins' calls,
# then done by the real tool.
cp /usr/bin/killall "$SOAK_DIR/killall.real"
cat >"$SOAK_DIR/killall" <<EOF
#!/bin/bash
printf '%s\tkillall\t%s\n' "\$(date '+%F %T')" "\$*" >>"$RECORD"
exec "$SOAK_DIR/killall.real" "\$@"
EOF
chmod 755 "$SOAK_DIR/killall"
mount --bind "$SOAK_DIR/killall" /usr/bin/killall || fail "cannot wrap killall"

# The hook: the platform query tool, called once in every pass's peer-list
# command, counts the pass and does the pass's events, then prints the answer
# the tool gave before (worked out once here: it does not change during the
# soak, and a pass should not pay for more processes than it did).
cat >"$SOAK_DIR/state" <<EOF
PEER_PID=$PEER_PID
SOAK_TOTAL=$SOAK_TOTAL
EOF
adcfg=/opt/KelpLabs/Amberdock/bin/adcfg
answer=$("$adcfg" /etc/conf/adk.conf val data_port ip)
cat >"$adcfg" <<EOF
#!/bin/bash
source "$E2E_ROOT/soak/watchdog_pattern.sh"
read -r n <"\$SOAK_PASSES_FILE"
n=\$((n + 1))
echo "\$n" >"\$SOAK_PASSES_FILE"
if soak_busy "\$n"; then
    # The watchdog ends a query that overruns its bound, which on the fast
    # clock is a fraction of a real second: too short for a database to start.
    # Held still while the hook works, it counts none of that time, and finds
    # the pass as it would after a quick answer.
    wd=\$(soak_watchdog_pid) && kill -STOP "\$wd"
    env -i PATH="$PATH" VARO_BIN_DIR="$VARO_BIN_DIR" bash -c 'source "\$1/sandbox.sh"
        source "\$1/watchdog.sh"; source "\$1/pg.sh"; source "\$1/netpeer.sh"
        source "\$2"; soak_pass "\$3"' _ "$E2E_ROOT/lib" "$E2E_ROOT/soak/watchdog_pattern.sh" \
        "\$n" </dev/null >>"\$SOAK_DIR/hook.log" 2>&1 || echo "\$n" >>"\$SOAK_FAILURES"
    [ -z "\$wd" ] || kill -CONT "\$wd"
fi
echo "$answer"
EOF

# The pass count as the hook last wrote it (a read may catch it half written).
soak_passes() {
    local n
    read -r n <"$SOAK_PASSES_FILE"
    echo "${n:-$last}"
}
soak_advanced() { [ "$(soak_passes)" -gt "$last" ] || soak_over; }
soak_over() { [ -s "$SOAK_FAILURES" ] || [ -n "$(wd_status soak "$pid")" ]; }

last=0
echo "soak: $SOAK_TOTAL passes at x$WD_SPEED"
# The watchdog's bounds are deadlines on the monotonic clock, which runs on
# while the hook holds it stopped: on the fast clock the peer-list command's
# deadline would pass within the hook's work. Its monotonic clock is the real
# one here, so that deadline lies ten real seconds away; the bound that the
# hook must not touch is then the one the watchdog counts in the steps it
# waited out, at the fast clock's pace, and a stopped process waits none.
WD_ENV+=(FAKETIME_DONT_FAKE_MONOTONIC=1)
wd_launch soak -debug
pid=$(wd_child_pid soak)
# The watchdog's session (the scripts and the hook run in it too) goes ahead
# of other work, so that a busy machine stretches the soak less.
soak_ahead "$pid"
# A pass takes its 5-second pause, up to 10 seconds more for a timed-out
# probe, and its scripts: far less than this in real time even on a busy
# machine. The soak fails when no pass ends within it.
stall_limit=$((15 * 20 / WD_SPEED + 60))
started=$SECONDS
until soak_over; do
    wait_until "$stall_limit" soak_advanced || fail "no pass for $stall_limit s after pass $last"
    now=$(soak_passes)
    if [ $((now / 1000)) -gt $((last / 1000)) ]; then
        echo "pass $now after $((SECONDS - started)) s"
    fi
    last=$now
done
if [ -s "$SOAK_FAILURES" ]; then
    tail -n 20 "$SOAK_DIR/hook.log" >&2
    fail "hook failed in pass $(head -n 1 "$SOAK_FAILURES")"
fi
expect_eq "status" 0 "$(wd_wait_exit soak "$pid" 30)"
echo "soak: $(soak_passes) passes in $((SECONDS - started)) s"

out=$(wd_out soak)
err=$WD_WORK/soak.err
expect_eq "passes counted by the hook" "$SOAK_TOTAL" "$(soak_passes)"
expect_eq "connect lines" "$SOAK_TOTAL" "$(wd_passes soak)"

# The samples: ten rows at most (every 1000 passes of 10000); the limits below.
samples=$(wc -l <"$SOAK_SAMPLES")
step=$(((samples + 9) / 10))
printf '%8s %12s %5s %9s %8s\n' pass "VmRSS KiB" fds children zombies
awk -v step="$step" 'NR % step == 0 || NR == 1 { printf "%8s %12s %5s %9s %8s\n", $1, $2, $3, $4, $5 }' \
    "$SOAK_SAMPLES"
expect_eq "samples" $((SOAK_TOTAL / SOAK_SAMPLE_EVERY)) "$samples"

# What was done, against the model.
declare -gA want=()
while read -r name value; do want[$name]=$value; done < <(soak_model "$SOAK_TOTAL")
declare -gA have=(
    [admin_failures]=$(count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned -1$')
    [down_lines]=$(count_lines "$out" '^Admindb 127\.0\.0\.5:5432 is down$')
    [postctl]=$(record_count "postctl.sh	disable rcpt_check")
    [killall_euqutil]=$(record_count "killall	euqutil")
    [killall_db_maintain]=$(record_count "killall	db_maintain")
    [timeouts]=$(count_lines "$err" '^Timeout in select() - Cancelling!$')
    [euq_rounds]=$(count_lines "$out" '^set need_restart_hang_process because of euq db$')
    [hang_restarts]=$(record_count "rcVaro	restart_others_hang")
    [manager_restarts]=$(record_count "S99MANAGER	restart")
    [kills]=$(count_lines "$SOAK_EVENTS" ' kill_manager$')
    [manager_starts]=$(record_count "S99MANAGER	start")
)
printf '%-22s %8s %8s\n' count expected observed
bad=0
for name in admin_failures down_lines postctl killall_euqutil killall_db_maintain timeouts \
    euq_rounds hang_restarts manager_restarts kills manager_starts; do
    printf '%-22s %8s %8s\n' "$name" "${want[$name]}" "${have[$name]}"
    [ "${want[$name]}" = "${have[$name]}" ] || bad=1
done
[ "$bad" -eq 0 ] || fail "counts differ from the model"
expect_eq "debug lines restart_hang_process" "${want[hang_restarts]}" \
    "$(count_lines "$out" '^restart_hang_process$')"
expect_eq "debug lines restarting varomgr" "${want[manager_restarts]}" \
    "$(count_lines "$out" '^restarting varomgr$')"
expect_eq "killed managers running again at the next pass" "${want[kills]}" \
    "$(count_lines "$SOAK_EVENTS" ' restarted$')"

# The slope of VmRSS in bytes a pass, over the samples from the end of the
# first cycle on.
read -r slope points < <(awk -v from="$SOAK_CYCLE" '$1 >= from {
        n++; sx += $1; sy += $2 * 1024; sxx += $1 * $1; sxy += $1 * $2 * 1024 }
    END { d = n * sxx - sx * sx; slope = d > 0 ? (n * sxy - sx * sy) / d : 0
          printf "%.0f %d\n", slope, n }' \
    "$SOAK_SAMPLES")
echo "VmRSS slope from pass $SOAK_CYCLE: $slope bytes a pass over $points samples (limit $slope_limit)"
[ "$points" -ge 3 ] || fail "too few samples for a slope: $points"
[ "$slope" -lt "$slope_limit" ] || fail "resident memory grows by $slope bytes a pass (limit $slope_limit)"
read -r rss_min rss_max < <(awk 'NR > 1 { if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 }
    END { print min + 0, max + 0 }' "$SOAK_SAMPLES")
echo "VmRSS after the first sample: $rss_min to $rss_max KiB"
[ $((rss_max - rss_min)) -le "$rss_slack" ] ||
    fail "resident memory grew by $((rss_max - rss_min)) KiB (limit $rss_slack)"
expect_eq "distinct descriptor counts" 1 "$(cut -d' ' -f3 "$SOAK_SAMPLES" | sort -u | wc -l)"
expect_eq "distinct child counts" 1 "$(cut -d' ' -f4 "$SOAK_SAMPLES" | sort -u | wc -l)"
[ "$(cut -d' ' -f4 "$SOAK_SAMPLES" | sort -u)" -le 1 ] || fail "more children than the peer-list command"
expect_eq "zombies" 0 "$(awk '{ z += $5 } END { print z + 0 }' "$SOAK_SAMPLES")"
echo ok
