# shellcheck shell=bash
# A quarantine database (a real PostgreSQL on a second host, 198.18.0.2, with
# an established connection from here) stops answering: its probes time out
# for real, and at every third consecutive failure, while the administration
# database is up, the watchdog kills euqutil and db_maintain and restarts the
# hung processes and the manager. The journal names the database at each
# third failure, then each kill and restart. At five times real speed the
# peer-list command's 10-second bound is two real seconds: a busy machine's
# healthy query never looks hung, so no pass goes without its probe.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=5
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/lib/journal.sh"
journal_listen

pg_admin_and_quarantine /opt/sandbox
start_standin_daemon euqutil
euqutil=$STANDIN_PID
start_standin_daemon db_maintain
db_maintain=$STANDIN_PID

wd_launch euq -debug
pid=$(wd_child_pid euq)
out=$(wd_out euq)
err=$WD_WORK/euq.err
wait_record 1 "S99MANAGER	start"
wait_passes euq 3
expect_eq "timeouts while reachable" 0 "$(count_lines "$err" '^Timeout in select')"
process_running "$euqutil" && process_running "$db_maintain" || fail "killed while the quarantine db answers"

before=$(wc -l <"$RECORD")
peer_cut
# The manager restart ends each round, after the hung-process restart.
wait_until 60 at_least 2 record_count "S99MANAGER	restart" || fail "no second round of restarts"
netstat -tn | grep ESTABLISHED | grep -q " $PEER_ADDR:5432 " || fail "connection no longer established"
# A daemon records its own end when its SIGTERM handler runs, which may come
# after the restarts have recorded theirs on a loaded machine: the kills'
# order is the journal's, below; the record shows that both ended.
since_cut() { tail -n +$((before + 1)) "$RECORD" | cut -f 2-; }
expect_eq "restarts, in order" "rcVaro	restart_others_hang
S99MANAGER	restart
rcVaro	restart_others_hang
S99MANAGER	restart" "$(since_cut | grep -v $'\tended by ' | head -n 4)"
daemons_ended() { [ "$(since_cut | grep -c $'\tended by ')" -ge 2 ]; }
wait_until 10 daemons_ended || true
expect_eq "daemons ended" "db_maintain	ended by SIGTERM
euqutil	ended by SIGTERM" "$(since_cut | grep $'\tended by ' | sort)"
expect_eq "administration db stayed up" 0 "$(count_lines "$out" 'returned -1$')"

kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit euq "$pid")"
# One round of kills and restarts for every three timed-out probes.
timeouts=$(count_lines "$err" '^Timeout in select() - Cancelling!$')
expect_eq "rounds for $timeouts timeouts" $((timeouts / 3)) \
    "$(count_lines "$out" '^set need_restart_hang_process because of euq db$')"
expect_eq "restarts for $timeouts timeouts" $((timeouts / 3)) "$(record_count "rcVaro	restart_others_hang")"
failing="quarantine database failing"
round="warning: quarantine database $PEER_ADDR down after 3 failed probes
notice: killing euqutil ($failing)
notice: killing db_maintain ($failing)
notice: restarting hung processes with rcVaro restart_others_hang ($failing)
notice: restarting manager with S99MANAGER restart ($failing)"
expect_eq "journal" "notice: started, $JOURNAL_VERSION, root /opt/kelp/varo, pid $pid
warning: manager not running, starting it with S99MANAGER start
$(for _ in $(seq $((timeouts / 3))); do echo "$round"; done)
notice: stopped by SIGTERM (15), exit status 0" "$(journal_lines)"
echo ok
