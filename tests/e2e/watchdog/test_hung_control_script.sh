# shellcheck shell=bash
# A control script that never ends holds the watchdog only up to a bound:
# "S99MANAGER start" hangs, and after the bound the watchdog goes on, starts
# the manager again and makes its passes. The journal names the script left
# running; the script, which starts after the journal's first line, does not
# inherit the journal's socket. At ten times real speed the bound of five
# minutes takes half a real minute, and the peer-list command's 10-second
# bound is a real second: a busy machine's healthy query does not look hung.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=10
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/journal.sh"
journal_listen

touch "$VARO_ROOT/config/S99MANAGER.hang.start"
wd_launch hang -debug
pid=$(wd_child_pid hang)
wait_record 1 "S99MANAGER	start"
script=$(awk -F'\t' '$2 == "S99MANAGER" {print $3}' "$RECORD.pids")
wait_until 10 sh -c "readlink /proc/$script/exe | grep -q /sleep\$" || fail "script not hung in sleep"
expect_eq "socket descriptors of the hung script" "" "$(socket_fds "$script")"
sockets=$(socket_fds "$pid")
expect_eq "journal sockets of the watchdog" 1 "$(echo "$sockets" | grep -c .)"
echo "$sockets" | all_close_on_exec || fail "journal socket not close-on-exec: $sockets"
rm "$VARO_ROOT/config/S99MANAGER.hang.start"
expect_eq "passes while the script hangs" 0 "$(wd_passes hang)"
wait_record 2 "S99MANAGER	start" 60
wait_until 10 manager_running || fail "manager not started after the hung script"
wait_passes hang 3
# No database here: its outage comes in the third pass.
wait_journal 1 "notice: recipient check switched off (postctl.sh disable rcpt_check)"
process_running "$pid" || fail "watchdog ended"
kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit hang "$pid")"
expect_eq "journal" "notice: started, $JOURNAL_VERSION, root /opt/kelp/varo, pid $pid
warning: manager not running, starting it with S99MANAGER start
err: /opt/kelp/varo/script/S99MANAGER start still running after 300 seconds, no longer waited for
warning: manager not running, starting it with S99MANAGER start
warning: administration database 127.0.0.5:5432 down after 3 failed probes
notice: recipient check switched off (postctl.sh disable rcpt_check)
notice: stopped by SIGTERM (15), exit status 0" "$(journal_lines)"
echo ok
