# shellcheck shell=bash
# An outage of the administration database (a real PostgreSQL on 127.0.0.5,
# also the relay's LDAP host): from the third failing pass on it is taken as
# down, and the recipient check is switched off exactly once; on recovery the
# quarantine utility is killed, then the hung processes and the manager are
# restarted, in that order, once. The journal names the outage once, its
# end, and every action, with the reason.
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/journal.sh"

db=/opt/sandbox/admindb
pg_init "$db" || fail "initdb failed"
pg_start "$db" 127.0.0.5 || fail "admin db did not start"
start_standin_daemon euqutil
euqutil=$STANDIN_PID
journal_listen

wd_launch outage -debug
pid=$(wd_child_pid outage)
out=$(wd_out outage)
wait_record 1 "S99MANAGER	start"
wait_until 10 manager_running || fail "manager not started"
manager=$(manager_pids)
# Started after the journal's first line, the manager holds no socket of it.
[ -s "$VARO_ROOT/log/varomgr.$manager.fds" ] || fail "manager's descriptors not recorded"
expect_eq "manager's sockets" 0 "$(count_lines "$VARO_ROOT/log/varomgr.$manager.fds" socket:)"
wait_until 20 at_least 2 count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned 0$' ||
    fail "admin db not reached"
expect_eq "down lines while up" 0 "$(count_lines "$out" '^Admindb ')"

before=$(wc -l <"$RECORD")
pg_stop "$db"
# Five down lines: the outage has lasted well past its third failing pass.
wait_until 30 at_least 5 count_lines "$out" '^Admindb 127\.0\.0\.5:5432 is down$' ||
    fail "admin db never taken as down"
expect_eq "recipient check switched off once" 1 "$(record_count "postctl.sh	disable rcpt_check")"
process_running "$euqutil" || fail "euqutil killed during the outage"
# Every failing pass prints a connect line; from the third on also a down
# line. Counted while the watchdog is held in its pause, between two passes.
freeze_in_pause "$pid"
expect_eq "down lines of the outage" \
    $(($(count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned -1$') - 2)) \
    "$(count_lines "$out" '^Admindb 127\.0\.0\.5:5432 is down$')"
kill -CONT "$pid"

pg_start "$db" 127.0.0.5 || fail "admin db did not restart"
wait_record 1 "S99MANAGER	restart"
wait_until 10 process_ended "$euqutil" || fail "euqutil survived the recovery"
wait_until 10 manager_running "$manager" || fail "manager not restarted"
wait_passes outage 3
expect_eq "actions of the outage, in order" "postctl.sh	disable rcpt_check
euqutil	ended by SIGTERM
rcVaro	restart_others_hang
S99MANAGER	restart" "$(tail -n +$((before + 1)) "$RECORD" | cut -f 2-)"
expect_eq "recovery lines" "restart_hang_process
restarting varomgr" "$(grep -x -e restart_hang_process -e 'restarting varomgr' "$out")"

kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit outage "$pid")"
failures=$(count_lines "$out" '^connect to 127\.0\.0\.5:5432, returned -1$')
recovered="administration database recovered"
expect_eq "journal" "notice: started, $JOURNAL_VERSION, root /opt/kelp/varo, pid $pid
warning: manager not running, starting it with S99MANAGER start
warning: administration database 127.0.0.5:5432 down after 3 failed probes
notice: recipient check switched off (postctl.sh disable rcpt_check)
notice: administration database 127.0.0.5:5432 answering again after $failures failed probes
notice: killing euqutil ($recovered)
notice: restarting hung processes with rcVaro restart_others_hang ($recovered)
notice: restarting manager with S99MANAGER restart ($recovered)
notice: stopped by SIGTERM (15), exit status 0" "$(journal_lines)"
expect_eq "journal pids" "$pid" "$(journal_pids)"
expect_eq "journal lines on standard output" 0 "$(count_lines "$out" 'failed probes\|S99MANAGER')"
echo ok
