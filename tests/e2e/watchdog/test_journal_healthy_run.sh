# shellcheck shell=bash
# A long healthy run in normal mode: the administration database answers and
# the manager runs throughout, so over sixty passes (five minutes of the
# watchdog's clock) the journal has nothing to say between its start and end.
# At five times real speed the peer-list command's 10-second bound is two
# real seconds: a busy machine's healthy query never looks hung.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=5
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/journal.sh"
journal_listen

db=/opt/sandbox/admindb
pg_init "$db" || fail "initdb failed"
# Every probe is a connection, and the server logs each: one line per pass.
PG_OPTIONS="-c log_connections=on" pg_start "$db" 127.0.0.5 || fail "admin db did not start"
probes() {
    count_lines "$db/server.log" 'connection received: host=127\.0\.0\.1 '
}
"$VARO_ROOT/script/S99MANAGER" start
manager=$(manager_pids)
[ -n "$manager" ] || fail "manager not started"

wd_launch healthy
pid_file=$VARO_ROOT/bin/varomgrmon.pid
wait_until 10 test -s "$pid_file" || fail "no pid file"
pid=$(tr -d '\0' <"$pid_file")
wait_until 10 at_least 1 probes || fail "no probe reached the database"
# A deadline, not a speed: an emulated or busy watchdog takes longer per pass.
wait_until 480 at_least 60 probes || fail "fewer than 60 passes: $(probes)"
expect_eq "manager" "$manager" "$(manager_pids)"
expect_eq "scripts run" "S99MANAGER	start" "$(record_calls)"

kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit healthy "$pid")"
expect_eq "journal" "notice: started, $JOURNAL_VERSION, root /opt/kelp/varo, pid $pid
notice: stopped by SIGTERM (15), exit status 0" "$(journal_lines)"
expect_eq "normal mode output" "" "$(cat "$(wd_out healthy)" "$WD_WORK/healthy.err")"
echo ok
