# A control script that never ends holds the watchdog only up to a bound:
# "S99MANAGER start" hangs, and after the bound the watchdog goes on, starts
# the manager again and makes its passes. (A faster fake clock here: the
# bound is minutes long.)
WD_SPEED=30
source "$E2E_ROOT/lib/watchdog.sh"

touch "$VARO_ROOT/config/S99MANAGER.hang.start"
wd_launch hang -debug
pid=$(wd_child_pid hang)
wait_record 1 "S99MANAGER	start"
rm "$VARO_ROOT/config/S99MANAGER.hang.start"
expect_eq "passes while the script hangs" 0 "$(wd_passes hang)"
wait_record 2 "S99MANAGER	start" 60
wait_until 10 manager_running || fail "manager not started after the hung script"
wait_passes hang 3
alive "$pid" || fail "watchdog ended"
kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit hang "$pid")"
echo ok
