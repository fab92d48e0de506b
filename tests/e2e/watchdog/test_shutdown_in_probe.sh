# shellcheck shell=bash
# SIGTERM while a probe of the administration database (a PostgreSQL on a
# second host that has stopped answering, taken as down) is still waiting for
# the connection: the interrupted probe gives no verdict, so the watchdog
# ends (status 0, pid file removed) without any recovery action.
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"

pg_init /opt/sandbox/admindb || fail "initdb failed"
peer_create
pg_start /opt/sandbox/admindb "$PEER_ADDR" 5432 "$PEER_PID" || fail "admin db did not start"
printf '[VARO]\nServername=%s\nPort=5432\n' "$PEER_ADDR" >"$VARO_ROOT/config/odbc.ini"
printf 'ldapvela_server_host = %s:389\n' "$PEER_ADDR" >"$VARO_ROOT/postfix/etc/postfix/main.cf"
start_standin_daemon euqutil
euqutil=$STANDIN_PID

wd_launch probe -debug
pid=$(wd_child_pid probe)
out=$(wd_out probe)
wait_until 20 at_least 2 count_lines "$out" "^connect to $PEER_ADDR:5432, returned 0\$" ||
    fail "admin db not reached"
peer_cut
wait_until 30 at_least 2 count_lines "$out" "^Admindb $PEER_ADDR:5432 is down\$" ||
    fail "admin db never taken as down"
expect_eq "recipient check switched off" 1 "$(record_count "postctl.sh	disable rcpt_check")"

# A connection attempt of the watchdog still pending: its probe is waiting.
probing() {
    netstat -tnp 2>/dev/null | grep SYN_SENT | grep " $PEER_ADDR:5432 " | grep -q " $pid/"
}
before=$(wc -l <"$RECORD")
wait_until 20 probing || fail "probe never seen waiting"
kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit probe "$pid" 5)"
[ ! -e "$VARO_ROOT/bin/varomgrmon.pid" ] || fail "pid file left"
expect_eq "actions after the signal" "" "$(tail -n +$((before + 1)) "$RECORD" | cut -f 2-)"
process_running "$euqutil" || fail "euqutil killed"
expect_eq "recovery lines" "" "$(grep -x -e restart_hang_process -e 'restarting varomgr' "$out")"
echo ok
