# The watchdog keeps the manager running: when the manager is killed, or its
# pid file names another program, holds nothing usable (empty, huge,
# negative, zero, letters, binary) or is missing, the next pass runs
# "S99MANAGER start"; a pid file of the running manager written with blanks
# around the number starts nothing.
source "$E2E_ROOT/lib/watchdog.sh"

pid_file=$VARO_ROOT/bin/varomgr.pid
wd_launch live -debug
pid=$(wd_child_pid live)
wait_record 1 "S99MANAGER	start"
wait_until 10 manager_running || fail "manager not started"

starts=1
# replace_manager WHAT COMMAND...: with the watchdog frozen between passes,
# kills the manager and runs COMMAND to leave its pid file; then expects one
# more start and a new manager.
replace_manager() {
    local what=$1 old
    shift
    old=$(manager_pid)
    freeze_in_pause "$pid"
    kill -KILL "$old"
    wait_until 5 dead "$old" || fail "$what: manager $old survived SIGKILL"
    "$@"
    kill -CONT "$pid"
    starts=$((starts + 1))
    wait_record "$starts" "S99MANAGER	start"
    wait_until 10 manager_running "$old" || fail "$what: no new manager"
    alive "$pid" || fail "$what: watchdog ended"
}

replace_manager killed true
sleep 100000 &
other=$!
replace_manager "another program" sh -c "echo $other >$pid_file"
alive "$other" || fail "the other program was harmed"
replace_manager missing rm -f "$pid_file"
replace_manager empty truncate -s 0 "$pid_file"
replace_manager huge sh -c "head -c 100000 /dev/zero | tr '\\0' 9 >$pid_file"
replace_manager negative sh -c "echo -$other >$pid_file"
replace_manager zero sh -c "echo 0 >$pid_file"
replace_manager letters sh -c "echo varomgr >$pid_file"
replace_manager binary sh -c "printf '\\377\\000\\001%s' $other >$pid_file"
alive "$other" || fail "the other program was harmed"

# The running manager's id with blanks around it: no start.
printf '  %s \n' "$(manager_pid)" >"$pid_file"
wait_passes live 3
expect_eq "starts with a padded pid file" "$starts" "$(record_count "S99MANAGER	start")"

kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit live "$pid")"
echo ok
