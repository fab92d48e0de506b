# shellcheck shell=bash
# Fault row "hung commands": the shell commands of the supervision loop hang.
# postctl.sh hangs at the third failure of every outage of the administration
# database (a real PostgreSQL on 127.0.0.5, also the relay's LDAP host), and
# killall (a stand-in bound over /usr/bin/killall in this sandbox's mount
# namespace) hangs in every recovery, for 30 s, and only then kills. Each is
# waited for up to its own bound (postctl.sh 300 s, killall 10 s: at 30
# times real speed 10 s and a third of a second). postctl.sh is then left
# running: at most two copies run at once, a third is skipped, and a copy
# that ends makes room. killall is ended with its whole group, so it runs in
# every recovery and a late one can never kill the euqutil started after
# it. The passes and the restarts go on, and a manager killed during the
# fault is started again.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=30
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/faults.sh"

row=hung-commands
# The watchdog's promise, stated here: at most two abandoned copies of one
# command text.
cap=2
outages=$((cap + 1))

# The hanging killall records its call and its pid, then kills late.
hung_killall=$FAULTS_WORK/killall
cp /usr/bin/killall "$FAULTS_WORK/killall.real"
cat >"$hung_killall" <<HUNG
#!/bin/bash
printf '%s\t%s\n' "\$\$" "\$*" >>$FAULTS_WORK/killall.calls
sleep 30
exec $FAULTS_WORK/killall.real "\$@"
HUNG
chmod 755 "$hung_killall"
mount --bind "$hung_killall" /usr/bin/killall || fail "cannot bind the hanging killall"
echo 100000 >"$VARO_ROOT/config/standin.delay.postctl.sh"

db=/opt/sandbox/admindb
pg_init "$db" || fail "initdb failed"
pg_start "$db" 127.0.0.5 || fail "admin db did not start"
canary_plant

wd_launch_supervising hung 2
pid=$(wd_child_pid hung)
out=$(wd_out hung)

killall_calls() { count_lines "$FAULTS_WORK/killall.calls" 'euqutil$'; }
postctl_calls() { record_count "postctl.sh	disable rcpt_check"; }
skipped() { count_lines "$out" "^varomgrmon: command $1: 2 copies still running, skipped\$"; }
recoveries() { count_lines "$out" '^restarting varomgr$'; }
# live_copies PATTERN: the watchdog's live children whose command line holds PATTERN.
live_copies() {
    local child n=0
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        process_running "$child" && tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | grep -q -- "$1" &&
            n=$((n + 1))
    done
    echo "$n"
}
most_postctl=0 most_killall=0
note_copies() {
    local p k
    p=$(live_copies postctl.sh)
    k=$(live_copies 'killall euqutil')
    [ "$p" -le "$most_postctl" ] || most_postctl=$p
    [ "$k" -le "$most_killall" ] || most_killall=$k
}

# one_outage N: the database goes down until the watchdog has taken it as
# down (and run or skipped postctl.sh), then comes back until the recovery
# has restarted the manager.
one_outage() {
    local n=$1 down_lines
    down_lines=$(count_lines "$out" '^Admindb 127\.0\.0\.5:5432 is down$')
    pg_stop "$db"
    wait_until 60 at_least $((down_lines + 1)) count_lines "$out" '^Admindb 127\.0\.0\.5:5432 is down$' ||
        fail "outage $n: never taken as down"
    # postctl.sh was started at the third failure, or skipped there.
    wait_until 60 at_least "$n" eval 'echo $(($(postctl_calls) + $(skipped "/opt/kelp/varo/script/postctl.sh disable rcpt_check")))' ||
        fail "outage $n: postctl.sh neither run nor skipped"
    note_copies
    pg_start "$db" 127.0.0.5 || fail "outage $n: admin db did not restart"
    wait_until 90 at_least "$n" recoveries || fail "outage $n: no recovery (passes: $(wd_passes hung))"
    note_copies
}

# A euqutil started before the recovery's killall hangs (as after a
# restart): the killall, ended at its bound, never comes to kill it.
survives_late_killall() {
    local n=$1 euqutil
    start_standin_daemon euqutil
    euqutil=$STANDIN_PID
    one_outage "$n"
    wait_passes hung 8 60
    process_running "$euqutil" || fail "outage $n: euqutil killed by a killall past its bound"
    kill_tree "$euqutil"
}

started=$(faults_now_ms)
for n in $(seq "$outages"); do
    survives_late_killall "$n"
done
expect_eq "postctl.sh runs, the last one skipped" "$cap" "$(postctl_calls)"
expect_eq "postctl.sh skipped" 1 "$(skipped "/opt/kelp/varo/script/postctl.sh disable rcpt_check")"
expect_eq "killall euqutil runs, one each recovery" "$outages" "$(killall_calls)"
expect_eq "killall euqutil skipped" 0 "$(skipped "/usr/bin/killall euqutil")"
expect_eq "killall euqutil ended at its bound" "$outages" \
    "$(count_lines "$out" '^varomgrmon: /usr/bin/killall euqutil still running after 10 seconds, its process group killed$')"
expect_eq "restarts of the manager" "$outages" "$(record_count "S99MANAGER	restart")"
expect_eq "restarts of the hung processes" "$outages" "$(record_count "rcVaro	restart_others_hang")"
[ "$most_postctl" -le "$cap" ] || fail "$most_postctl copies of postctl.sh at once"
[ "$most_killall" -le 1 ] || fail "$most_killall copies of killall at once"
fault_ms=$(($(faults_now_ms) - started))

# Passes go on and a manager killed now is started again.
manager_returns hung "$row"

# The copies end: the next outage runs both commands again.
for copy in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    tr '\0' ' ' <"/proc/$copy/cmdline" 2>/dev/null | grep -q -e postctl.sh -e 'killall euqutil' &&
        kill_tree "$copy"
done
rm -f "$VARO_ROOT/config/standin.delay.postctl.sh"
umount /usr/bin/killall
one_outage $((outages + 1))
expect_eq "postctl.sh runs once a copy has ended" $((cap + 1)) "$(postctl_calls)"
measured "$row" "outages=$outages postctl_runs=$(postctl_calls) killall_runs=$(killall_calls)" \
    "most_postctl_copies=$most_postctl most_killall_copies=$most_killall" \
    "passes=$(wd_passes hung) fault_ms=$fault_ms"

kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit hung "$pid" 20)"
canary_intact "$row"
echo ok
