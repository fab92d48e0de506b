# shellcheck shell=bash
# The watchdog keeps the manager running: when the manager is killed, or its
# pid file names another program, holds nothing usable (empty, huge,
# negative, zero, letters, binary) or is missing, the next pass runs
# "S99MANAGER start"; a pid file of the running manager written with blanks
# around the number starts nothing. The journal has one line for every
# start, and none for the passes that find the manager running. The journal
# is checked line by line, so the clock runs at five times real speed: the
# peer-list command's 10-second bound is then two real seconds, and a busy
# machine's healthy query does not overrun it.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=5
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/journal.sh"
journal_listen

pid_file=$VARO_ROOT/bin/varomgr.pid
wd_launch live -debug
pid=$(wd_child_pid live)
wait_record 1 "S99MANAGER	start"
wait_until 10 manager_running || fail "manager not started"
# No database here: its outage, at the third pass, comes before the kills.
wait_journal 1 "notice: recipient check switched off (postctl.sh disable rcpt_check)"

starts=1
# manager_named NOT_PID: a manager other than NOT_PID runs, and its pid file
# names it.
manager_named() {
    manager_running "$1" && [ "$(tr -cd '0-9' 2>/dev/null <"$pid_file")" = "$(manager_pids)" ]
}
# replace_manager WHAT COMMAND...: with the watchdog frozen between passes,
# kills the manager and runs COMMAND to leave its pid file; then expects one
# more start and a new manager.
replace_manager() {
    local what=$1 old
    shift
    old=$(manager_pids)
    freeze_in_pause "$pid"
    kill -KILL "$old"
    wait_until 5 process_ended "$old" || fail "$what: manager $old survived SIGKILL"
    "$@"
    kill -CONT "$pid"
    starts=$((starts + 1))
    wait_record "$starts" "S99MANAGER	start"
    wait_until 10 manager_named "$old" || fail "$what: no new manager"
    process_running "$pid" || fail "$what: watchdog ended"
}

replace_manager killed true
sleep 100000 &
other=$!
replace_manager "another program" sh -c "echo $other >$pid_file"
process_running "$other" || fail "the other program was harmed"
replace_manager missing rm -f "$pid_file"
replace_manager empty truncate -s 0 "$pid_file"
replace_manager huge sh -c "head -c 100000 /dev/zero | tr '\\0' 9 >$pid_file"
replace_manager negative sh -c "echo -$other >$pid_file"
replace_manager zero sh -c "echo 0 >$pid_file"
replace_manager letters sh -c "echo varomgr >$pid_file"
replace_manager binary sh -c "printf '\\377\\000\\001%s' $other >$pid_file"
process_running "$other" || fail "the other program was harmed"

# The running manager's id with blanks around it: no start.
printf '  %s \n' "$(manager_pids)" >"$pid_file"
wait_passes live 3
expect_eq "starts with a padded pid file" "$starts" "$(record_count "S99MANAGER	start")"

kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit live "$pid")"
not_running="warning: manager not running, starting it with S99MANAGER start"
expect_eq "journal" "notice: started, $JOURNAL_VERSION, root /opt/kelp/varo, pid $pid
$not_running
warning: administration database 127.0.0.5:5432 down after 3 failed probes
notice: recipient check switched off (postctl.sh disable rcpt_check)
$(for _ in $(seq $((starts - 1))); do echo "$not_running"; done)
notice: stopped by SIGTERM (15), exit status 0" "$(journal_lines)"
echo ok
