# shellcheck shell=bash
# Fault row "hung peer list": the appliance's query tool inside the peer-list
# command never ends (its stand-in sleeps), so the command never ends either.
# The watchdog ends the command's whole process group at its bound (10 s, a
# probe's bound) and takes the overrun as no news about any database: it
# probes nothing in that pass, keeps the counts and says so. Passes go on, a
# manager killed during the fault is started again, no tool of the pipeline
# stays behind, and once the tool answers again the quarantine check goes on
# (a real PostgreSQL on a second host, then cut off). At ten times real
# speed the bound is a real second: a healthy query of a busy machine does
# not look hung.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=10
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/lib/faults.sh"

row=hung-peer-list
# The bound the watchdog promises for the peer-list command, in its seconds.
bound=10
hang=100000
delay_file=/opt/KelpLabs/Amberdock/data_port_delay

pg_admin_and_quarantine /opt/sandbox
canary_plant

wd_launch_supervising hung 2
pid=$(wd_child_pid hung)
out=$(wd_out hung)

overruns() {
    count_lines "$out" "^varomgrmon: peer-list command still running after $bound seconds, its process group killed\$"
}
not_probed() {
    count_lines "$out" "^varomgrmon: quarantine databases not probed: the peer-list command overran its bound, their counts kept\$"
}
# leftovers: processes of a killed command still sleeping in the tool.
leftovers() {
    local dir n=0
    for dir in /proc/[0-9]*; do
        [ "$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null)" = "sleep $hang " ] && n=$((n + 1))
    done
    echo "$n"
}

echo "$hang" >"$delay_file"
started=$(faults_now_ms)
at=$(wd_passes hung)
wait_until 60 at_least 3 overruns || fail "the peer-list command was never ended (passes: $(wd_passes hung))"
hang_ms=$(($(faults_now_ms) - started))
manager_returns hung "$row"
# Six overruns: the first may end a pass that began before the count above.
wait_until 60 at_least 6 overruns || fail "passes stopped after the manager's return"
passes_in_hang=$(($(wd_passes hung) - at))
[ "$passes_in_hang" -ge 5 ] || fail "only $passes_in_hang passes during the hang"
# Only the command of the pass now running may still be in the tool.
[ "$(leftovers)" -le 1 ] || fail "$(leftovers) tools of killed commands still running"

rm -f "$delay_file"
wait_passes hung 2
expect_eq "tools left behind" 0 "$(leftovers)"
overrun_count=$(overruns)
expect_eq "overruns said to leave the counts" "$overrun_count" "$(not_probed)"

# The tool answers again: a quarantine database that stops answering is
# acted on as before.
peer_cut
wait_record 1 "rcVaro	restart_others_hang" 90
wait_record 1 "S99MANAGER	restart" 30
measured "$row" "bound_s=$bound overruns=$overrun_count passes_during_hang=$passes_in_hang" \
    "first_three_overruns_ms=$hang_ms leftovers=$(leftovers)"

kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit hung "$pid" 20)"
canary_intact "$row"
echo ok
