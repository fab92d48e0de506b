# shellcheck shell=bash
# One watchdog per installation. The first, in normal mode (look-alike
# switches are ignored), detaches with its standard descriptors on /dev/null,
# closes what it inherited, claims its pid file ("<pid>" and one zero byte)
# and starts the manager, which inherits none of the watchdog's descriptors.
# A second one reports on standard error and ends with 255, leaving the file
# alone. A file left behind by a killed watchdog is taken over.
source "$E2E_ROOT/lib/journal.sh"

pid_file=$VARO_ROOT/bin/varomgrmon.pid
# No administration database here; with the relay's LDAP host elsewhere its
# outage runs no command, so every script call is the watchdogs' own choice.
echo 'ldapvela_server_host = 198.18.0.9:389' >"$VARO_ROOT/postfix/etc/postfix/main.cf"
# A system logger of the sandbox's own, whatever the machine has: the
# watchdog keeps its journal connected between passes.
journal_listen
# The watchdog must not keep a descriptor its starter left open.
exec 7</etc/hostname

wd_launch first --debug -DEBUG -debugx
exec 7<&-
expect_eq "launching process status" 1 "$WD_LAUNCH_STATUS"
wait_until 10 test -s "$pid_file" || fail "no pid file"
first=$(tr -d '\0' <"$pid_file")
expect_eq "pid file content" "$first\\0" "$(od -An -c "$pid_file" | tr -d ' \n')"
expect_eq "pid file length" $((${#first} + 1)) "$(stat -c %s "$pid_file")"
process_running "$first" || fail "watchdog $first not running"
expect_eq "program" varomgrmon "$(cat /proc/$first/comm)"
expect_eq "session leader" "$first" "$(awk '{print $6}' /proc/$first/stat)"
freeze_in_pause "$first"
for fd in 0 1 2; do
    expect_eq "watchdog fd $fd" /dev/null "$(readlink /proc/$first/fd/$fd)"
done
# journal_socket TARGET: a unix datagram socket (the journal's).
journal_socket() {
    local inode=${1#socket:[}
    inode=${inode%]}
    awk -v inode="$inode" '$5 == "0002" && $7 == inode { found = 1 } END { exit !found }' \
        /proc/net/unix
}
sockets=0
for fd in /proc/$first/fd/*; do
    target=$(readlink "$fd")
    case $target in
    /dev/null | "$pid_file") ;;
    socket:\[*\]) journal_socket "$target" && sockets=$((sockets + 1)) ||
        fail "watchdog holds ${fd##*/} -> $target" ;;
    *) fail "watchdog holds ${fd##*/} -> $target" ;;
    esac
done
expect_eq "journal sockets held" 1 "$sockets"
kill -CONT "$first"
expect_eq "normal mode output" "" "$(cat "$(wd_out first)" "$WD_WORK/first.err")"

wait_record 1 "S99MANAGER	start"
wait_until 10 manager_running || fail "manager not started"
manager=$(manager_pids)
# The fake clock library opens its shared memory in every process it is
# loaded in; that descriptor is the manager's own, not inherited.
expect_eq "manager descriptors" "0 /dev/null
1 $VARO_ROOT/log/varomgr.log
2 $VARO_ROOT/log/varomgr.log" \
    "$(grep -v ' /dev/shm/faketime_shm_' "$VARO_ROOT/log/varomgr.$manager.fds" | sort -n)"

cp "$pid_file" "$WD_WORK/pid.before"
calls_before=$(record_calls)
wd_launch second -debug
expect_eq "second: launching process status" 1 "$WD_LAUNCH_STATUS"
second=$(wd_child_pid second)
expect_eq "second: status" 255 "$(wd_wait_exit second "$second")"
expect_eq "second: standard error" "ERROR: Another varomgrmon is running." "$(cat "$WD_WORK/second.err")"
cmp -s "$pid_file" "$WD_WORK/pid.before" || fail "pid file changed by the second watchdog"
expect_eq "second: scripts run" "$calls_before" "$(record_calls)"
process_running "$first" || fail "first watchdog ended"

# Orderly end: status 0 and the file removed.
kill -TERM "$first"
expect_eq "first: status" 0 "$(wd_wait_exit first "$first")"
[ ! -e "$pid_file" ] || fail "pid file left after shutdown"

# A killed watchdog leaves its file; the next one takes it over.
wd_launch killed -debug
killed=$(wd_child_pid killed)
wait_until 10 grep -q . "$pid_file" || fail "no pid file"
kill -KILL "$killed"
wd_wait_exit killed "$killed" >/dev/null
expect_eq "stale file" "$killed" "$(tr -d '\0' <"$pid_file")"
wd_launch next -debug
next=$(wd_child_pid next)
wait_until 10 sh -c "[ \"\$(tr -d '\\0' <'$pid_file')\" = '$next' ]" ||
    fail "stale pid file not taken over: $(od -c "$pid_file")"
expect_eq "taken-over length" $((${#next} + 1)) "$(stat -c %s "$pid_file")"
kill -TERM "$next"
expect_eq "next: status" 0 "$(wd_wait_exit next "$next")"
echo ok
