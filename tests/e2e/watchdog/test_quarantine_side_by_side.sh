# shellcheck shell=bash
# Ten quarantine databases (one real PostgreSQL on ten addresses of a second
# host, a connection held to each) stop answering together. Their probes
# wait side by side: a pass with all ten silent lasts one connect bound, not
# ten, and a manager killed right after a pass's manager check is started
# again within the pause, one bound and the scripts' own time. Every third
# failing pass still acts once, whatever the number of databases that failed.
WD_SPEED=5
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/lib/faults.sh"

row=side-by-side
databases=10
# What the watchdog promises, in its own seconds: the pause, one connect
# bound, and time for the peer-list command and the start script.
# A pass that ends a round also runs the restarts (two scripts, each after a
# 2-second pause) and the kills.
pause_s=5 bound_s=10 slack_s=10

pg_init /opt/sandbox/admindb || fail "initdb failed"
pg_clone /opt/sandbox/admindb /opt/sandbox/euqdb
pg_start /opt/sandbox/admindb 127.0.0.5 || fail "admin db did not start"
peer_create
peer_add_addresses "$databases"
pg_start /opt/sandbox/euqdb "$(echo "$PEER_ADDRS" | tr ' ' ',')" 5432 "$PEER_PID" ||
    fail "quarantine db did not start"
for address in $PEER_ADDRS; do
    pg_hold_connection "$address"
done

wd_launch many -debug
pid=$(wd_child_pid many)
out=$(wd_out many)
err=$WD_WORK/many.err
wait_record 1 "S99MANAGER	start"
wait_passes many 2
expect_eq "timeouts while the databases answer" 0 "$(count_lines "$err" '^Timeout in select')"

peer_cut
# A pass with every database silent: ten timeouts, one per database.
timeouts() { count_lines "$err" '^Timeout in select() - Cancelling!$'; }
wait_until 60 at_least "$databases" timeouts || fail "no pass with the databases silent"

# admin_lines: the passes' connect lines of the administration database,
# printed right after each pass's manager check.
admin_lines() { count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned 0$'; }
# Started again by the next pass's check, or by a round's restart: the
# record is cheap to poll, so the wait measures the watchdog, not the poll.
manager_starts() { grep -c -e $'\tS99MANAGER\tstart$' -e $'\tS99MANAGER\trestart$' "$RECORD"; }
# The manager is looked up a pass before, so that the kill comes within a
# poll of the connect line; a pass that restarted it meanwhile (a round)
# makes it try again with the next pass.
for _ in 1 2 3 4 5; do
    manager=$(manager_pids)
    starts=$(manager_starts)
    at=$(admin_lines)
    wait_until 60 at_least $((at + 1)) admin_lines || fail "no next pass"
    [ "$(manager_starts)" -eq "$starts" ] && break
done
kill -KILL $manager
killed_ms=$(faults_now_ms)
wait_until 60 at_least $((starts + 1)) manager_starts || fail "manager not started again"
back_s=$((($(faults_now_ms) - killed_ms) * WD_SPEED / 1000))

# The length of a pass with all ten silent, in the watchdog's seconds: from
# one connect line to the next, measured on passes without a restart.
at=$(admin_lines)
wait_until 60 at_least $((at + 1)) admin_lines || fail "no next pass"
pass_start=$(faults_now_ms)
wait_until 60 at_least $((at + 2)) admin_lines || fail "no next pass"
pass_s=$((($(faults_now_ms) - pass_start) * WD_SPEED / 1000))
measured "$row" "databases=$databases kill_to_start_s=$back_s pass_s=$pass_s"
[ "$back_s" -le $((pause_s + bound_s + slack_s)) ] ||
    fail "manager started again only after $back_s s (bound $((pause_s + bound_s)) s and the scripts)"
[ "$pass_s" -le $((pause_s + bound_s + slack_s)) ] || fail "a pass with $databases silent took $pass_s s"

# Rounds: every third failing pass kills and restarts once, naming each
# database that failed.
wait_until 90 at_least 1 count_lines "$out" '^set need_restart_hang_process because of euq db$' ||
    fail "no round of restarts"
kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit many "$pid")"
failed_passes=$(($(timeouts) / databases))
expect_eq "timeouts: ten a pass" 0 $(($(timeouts) % databases))
expect_eq "rounds for $failed_passes failed passes" $((failed_passes / 3)) \
    "$(count_lines "$out" '^set need_restart_hang_process because of euq db$')"
echo ok
