# shellcheck shell=bash
# Fault row "keep-alive": the watchdog is started with NOTIFY_SOCKET naming a
# service manager's stand-in. While healthy it sends "WATCHDOG=1" at least
# once a pass; while "S99MANAGER start" hangs through the launcher's whole
# wait bound (300 s of its clock) it goes on sending, at least once every
# pass's length, and the manager killed before the hang is started again
# after it; stopped with SIGSTOP it sends nothing, and sends again once
# continued. Neither the hung script nor the manager inherits NOTIFY_SOCKET.
# At ten times real speed the peer-list command's 10-second bound is a real
# second: a busy machine's healthy query does not look hung.
WD_SPEED=10
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/journal.sh"
source "$E2E_ROOT/lib/faults.sh"

row=keepalive
bound_seconds=300
pass_seconds=5
notify=/opt/sandbox/notify.sock
notify_listen "$notify"
"$VARO_ROOT/script/S99MANAGER" start
wait_until 10 manager_running || fail "no manager"

# shellcheck disable=SC2034 # read by wd_launch (lib/watchdog.sh)
WD_ENV=(NOTIFY_SOCKET="$notify")
wd_launch alive -debug
pid=$(wd_child_pid alive)
wait_passes alive 3 60

# Healthy: at least one keep-alive a pass.
pings=$(notify_count)
passes=$(wd_passes alive)
wait_passes alive 10 60
healthy_pings=$(($(notify_count) - pings))
healthy_passes=$(($(wd_passes alive) - passes))
[ "$healthy_pings" -ge "$healthy_passes" ] ||
    fail "$row: $healthy_pings keep-alives in $healthy_passes passes"
manager=$(manager_pids)
if tr '\0' '\n' <"/proc/$manager/environ" | grep -q '^NOTIFY_SOCKET='; then
    fail "$row: the manager has NOTIFY_SOCKET"
fi

# The manager is killed and its start hangs: the launcher waits out its bound.
starts=$(record_count "S99MANAGER	start")
touch "$VARO_ROOT/config/S99MANAGER.hang.start"
kill -KILL "$manager"
wait_record $((starts + 1)) "S99MANAGER	start"
script=$(awk -F'\t' '$2 == "S99MANAGER" {print $3}' "$RECORD.pids" | tail -n 1)
wait_until 10 sh -c "readlink /proc/$script/exe | grep -q /sleep\$" || fail "script not hung in sleep"
rm "$VARO_ROOT/config/S99MANAGER.hang.start"
if tr '\0' '\n' <"/proc/$script/environ" | grep -q '^NOTIFY_SOCKET='; then
    fail "$row: the hung script has NOTIFY_SOCKET"
fi
hang_from=$(notify_count)
passes=$(wd_passes alive)
wait_until 120 grep -q "still running after $bound_seconds seconds" "$(wd_out alive)" ||
    fail "$row: the wait bound did not end"
hang_pings=$(($(notify_count) - hang_from))
# No pass ended while the script was waited for: the keep-alives came from the wait.
expect_eq "$row: passes during the wait" "$passes" \
    "$(awk "/still running after $bound_seconds seconds/ { exit } /^connect to / { n++ } END { print n + 0 }" "$(wd_out alive)")"
[ "$hang_pings" -ge $((bound_seconds / pass_seconds)) ] ||
    fail "$row: $hang_pings keep-alives in the ${bound_seconds} s wait"
hang_gap=$(notify_longest_gap_ms $((hang_from + 1)))
wait_record $((starts + 2)) "S99MANAGER	start" 60
wait_until 10 manager_running || fail "$row: manager not started again after the hung script"
wait_passes alive 2 60

# Stopped: nothing; continued: keep-alives again.
kill -STOP "$pid"
wait_until 5 grep -q '^State:.*T' "/proc/$pid/status" || fail "watchdog not stopped"
# Whatever was sent before the stop is recorded before the mark.
mark=$(notify_mark)
if wait_until 5 at_least 1 notify_count_after "$mark"; then
    fail "$row: a keep-alive while stopped"
fi
kill -CONT "$pid"
wait_until 10 at_least 1 notify_count_after "$mark" || fail "$row: no keep-alive once continued"
kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit alive "$pid" 20)"
measured "$row" "speed=$WD_SPEED" "healthy_passes=$healthy_passes" "healthy_keepalives=$healthy_pings" \
    "keepalives_in_${bound_seconds}s_wait=$hang_pings" \
    "longest_gap_in_wait_ms=$hang_gap"
echo ok
