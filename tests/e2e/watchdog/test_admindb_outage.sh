# An outage of the administration database (a real PostgreSQL on 127.0.0.5,
# also the relay's LDAP host): from the third failing pass on it is taken as
# down, and the recipient check is switched off exactly once; on recovery the
# quarantine utility is killed, then the hung processes and the manager are
# restarted, in that order, once.
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"

db=/opt/sandbox/admindb
pg_init "$db" || fail "initdb failed"
pg_start "$db" 127.0.0.5 || fail "admin db did not start"
start_standin_daemon euqutil
euqutil=$STANDIN_PID

wd_launch outage -debug
pid=$(wd_child_pid outage)
out=$(wd_out outage)
wait_record 1 "S99MANAGER	start"
wait_until 10 manager_running || fail "manager not started"
manager=$(manager_pid)
wait_until 20 at_least 2 count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned 0$' ||
    fail "admin db not reached"
expect_eq "down lines while up" 0 "$(count_lines "$out" '^Admindb ')"

before=$(wc -l <"$RECORD")
pg_stop "$db"
# Five down lines: the outage has lasted well past its third failing pass.
wait_until 30 at_least 5 count_lines "$out" '^Admindb 127\.0\.0\.5:5432 is down$' ||
    fail "admin db never taken as down"
expect_eq "recipient check switched off once" 1 "$(record_count "postctl.sh	disable rcpt_check")"
alive "$euqutil" || fail "euqutil killed during the outage"
# Every failing pass prints a connect line; from the third on also a down
# line. Counted while the watchdog is held in its pause, between two passes.
freeze_in_pause "$pid"
expect_eq "down lines of the outage" \
    $(($(count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned -1$') - 2)) \
    "$(count_lines "$out" '^Admindb 127\.0\.0\.5:5432 is down$')"
kill -CONT "$pid"

pg_start "$db" 127.0.0.5 || fail "admin db did not restart"
wait_record 1 "S99MANAGER	restart"
wait_until 10 dead "$euqutil" || fail "euqutil survived the recovery"
wait_until 10 manager_running "$manager" || fail "manager not restarted"
at=$(wd_passes outage)
wait_passes outage 3
expect_eq "actions of the outage, in order" "postctl.sh	disable rcpt_check
euqutil	ended by SIGTERM
rcVaro	restart_others_hang
S99MANAGER	restart" "$(tail -n +$((before + 1)) "$RECORD" | cut -f 2-)"
expect_eq "recovery lines" "restart_hang_process
restarting varomgr" "$(grep -x -e restart_hang_process -e 'restarting varomgr' "$out")"

kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit outage "$pid")"
echo ok
