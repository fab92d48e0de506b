# shellcheck shell=bash
# Fault row "SIGUSR1 storm within a bound": hundreds to thousands of SIGUSR1,
# a couple of milliseconds apart, while the watchdog waits for a child that
# is healthy but slow. SIGUSR1 changes nothing, so it must neither end nor
# shorten any of those waits:
# - query: the platform tool inside the peer-list command takes 4 s of the
#   command's 10-second bound. Its output is read to the end, and that same
#   pass probes the quarantine database it lists (the peer's host accepts a
#   connection before the next pass begins); no process group is killed.
# - script: "S99MANAGER start" takes 24 s of the scripts' 300-second bound
#   (on a slower machine, E2E_PACE times that, at most half the bound). The
#   watchdog waits for it to its end, and it is started once.
# Each storm lasts as long as the slow child's sleep. A wait that took every
# step a signal cut short for a whole tenth of a second would give up after
# about a hundred signals in the query and three thousand in the script; each
# row checks that its storm reached the watchdog well beyond that, or it
# would prove nothing.
#
# At real speed: the signals come in real time, and the slow children must
# sit well inside the bounds on a busy machine. An accelerated clock would
# shrink the real time of the bounds, the slow children and with them the
# storms, so that a storm long enough to matter no longer fits.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=1
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/signal_storm.sh"

# The slow children, in seconds, and the bounds, in the launcher's tenths of
# a second. The query's own bound is fixed (10 s), so its child is not
# lengthened on a slow machine; the script's storm gets more time there.
query_delay=4 query_steps=100
script_delay=$((24 * E2E_PACE)) script_steps=3000
[ "$script_delay" -le 150 ] || script_delay=150
# The storms: a signal every 2 ms, at most this many, for as long as the
# slow child's sleep runs; and how many the watchdog must at least have
# taken for the row to prove anything (twice the query's steps, a tenth more
# than the script's).
storm_gap_us=2000 query_storm=3000 script_storm=6000
query_enough=$((2 * query_steps)) script_enough=$((script_steps + script_steps / 10))
tool_delay_file=/opt/KelpLabs/Amberdock/data_port_delay
script_delay_file=$VARO_ROOT/config/S99MANAGER.delay.start
pid_file=$VARO_ROOT/bin/varomgrmon.pid

pg_admin_and_quarantine /opt/sandbox
canary_plant

faults_case_cleanup() {
    local wd
    wd=$(cat "$FAULTS_WORK/wd.pid" 2>/dev/null)
    [ -n "$wd" ] && kill_tree "$wd"
    rm -f "$FAULTS_WORK/wd.pid" "$tool_delay_file" "$script_delay_file" "$pid_file"
    # shellcheck disable=SC2046 # split on purpose: one argument a pid
    kill -KILL $(manager_pids) 2>/dev/null
}

# peer_accepted: the connections the quarantine database's host has
# accepted (its namespace's TCP passive opens). Once the held connection is
# open, only the watchdog's probes connect there.
peer_accepted() {
    awk '$1 == "Tcp:" && !f { for (i = 2; i <= NF; i++) if ($i == "PassiveOpens") f = i; next }
        $1 == "Tcp:" { print $f }' "/proc/$PEER_PID/net/snmp"
}

# usr1_handled NAME: the SIGUSR1 the watchdog NAME has taken (its debug
# handler writes a line for each).
usr1_handled() {
    count_lines "$(wd_out "$1")" '^\*\*\*\*\*\* HandleSIGTERM\[10\]'
}

# expect_no_lines ROW WHAT PATTERN: the watchdog's debug output (OUT) has no
# line matching PATTERN; the failure shows the lines it has.
expect_no_lines() {
    local found
    found=$(grep -e "$3" "$OUT" | grep -v '^\*\*\*\*\*\* HandleSIGTERM')
    [ -z "$found" ] || fail "$1: $2: $(printf '%s\n' "$found" | sort | uniq -c |
        sed 's/^ *\([0-9]*\) \(.*\)$/\1 x [\2]/' | paste -s -d ' ')"
}

# start_row ROW: a watchdog named ROW that runs the manager and probes the
# listed quarantine database on every pass; sets PID and OUT.
start_row() {
    local accepted
    accepted=$(peer_accepted)
    wd_launch_supervising "$1" 2
    PID=$(wd_child_pid "$1")
    echo "$PID" >"$FAULTS_WORK/wd.pid"
    OUT=$(wd_out "$1")
    wait_until 30 at_least $((accepted + 2)) peer_accepted ||
        fail "$1: the listed quarantine database not probed on each pass (accepted: $(peer_accepted))"
}

query_row() {
    local row=$1 sleeper passes accepted handled sent overruns not_probed passes_at_probe
    start_row "$row"
    echo "$query_delay" >"$tool_delay_file"
    wait_until 30 descendant "$PID" "sleep $query_delay" >/dev/null ||
        fail "$row: never seen in the slow peer-list command"
    sleeper=$(descendant "$PID" "sleep $query_delay")
    # The tool has read its delay: only this pass's command is slow, so a
    # pass after it would list and probe the database at once.
    rm -f "$tool_delay_file"
    passes=$(wd_passes "$row")
    accepted=$(peer_accepted)
    handled=$(usr1_handled "$row")
    sent=$(signal_storm "$PID" USR1 "$query_storm" "$storm_gap_us" "$sleeper")
    # The command's output read whole: the pass probes what it listed, and
    # only then pauses (5 s) before the next pass's connect line.
    wait_until 30 at_least $((accepted + 1)) peer_accepted ||
        fail "$row: the quarantine database never probed again"
    passes_at_probe=$(wd_passes "$row")
    handled=$(($(usr1_handled "$row") - handled))
    overruns=$(count_lines "$OUT" '^varomgrmon: peer-list command still running after 10 seconds, its process group killed$')
    not_probed=$(count_lines "$OUT" '^varomgrmon: quarantine databases not probed: the peer-list command overran its bound')
    measured "$row" "SIGUSR1_sent=$sent SIGUSR1_handled=$handled overruns=$overruns" \
        "not_probed=$not_probed passes_before_probe=$((passes_at_probe - passes))"
    process_running "$PID" || fail "$row: the watchdog ended"
    expect_no_lines "$row" "a healthy ${query_delay} s command ended at its 10 s bound" \
        'peer-list command still running after'
    expect_no_lines "$row" "the database it listed left unprobed" 'quarantine databases not probed'
    expect_eq "$row: passes begun before the slow command's pass probed its database" \
        0 "$((passes_at_probe - passes))"
    [ "$handled" -ge "$query_enough" ] ||
        fail "$row: only $handled SIGUSR1 taken during the command ($sent sent), fewer than $query_enough"
    canary_intact "$row"
}

script_row() {
    local row=$1 sleeper handled sent starts gave_up
    start_row "$row"
    echo "$script_delay" >"$script_delay_file"
    call_record_mark
    # shellcheck disable=SC2046 # split on purpose: one argument a pid
    kill -KILL $(manager_pids) 2>/dev/null
    wait_until 30 descendant "$PID" "sleep $script_delay" >/dev/null ||
        fail "$row: never seen waiting for the slow S99MANAGER start"
    sleeper=$(descendant "$PID" "sleep $script_delay")
    # The script has read its delay: a second copy would start at once.
    rm -f "$script_delay_file"
    handled=$(usr1_handled "$row")
    sent=$(signal_storm "$PID" USR1 "$script_storm" "$storm_gap_us" "$sleeper")
    wait_until $((script_delay + 30)) manager_running || fail "$row: no manager after the slow start"
    # Two more passes: the second has looked for the manager after it came
    # up. A watchdog that had given up on the script while it ran would
    # have found no manager in the next pass and started a second copy.
    wait_passes "$row" 2 60
    handled=$(($(usr1_handled "$row") - handled))
    starts=$(call_record_calls | grep -c -x -F "$(printf 'S99MANAGER\tstart')")
    gave_up=$(count_lines "$OUT" '^varomgrmon: script .*/S99MANAGER still running after 300 seconds, not waiting any longer$')
    measured "$row" "SIGUSR1_sent=$sent SIGUSR1_handled=$handled starts=$starts not_waiting_lines=$gave_up"
    process_running "$PID" || fail "$row: the watchdog ended"
    expect_no_lines "$row" "a healthy ${script_delay} s start given up on before its 300 s bound" \
        'S99MANAGER still running after'
    expect_eq "$row: S99MANAGER start calls" 1 "$starts"
    expect_eq "$row: managers running" 1 "$(manager_pids | wc -l)"
    [ "$handled" -ge "$script_enough" ] ||
        fail "$row: only $handled SIGUSR1 taken during the start ($sent sent), fewer than $script_enough"
    canary_intact "$row"
}

faults_case query query_row query
faults_case script script_row script
faults_finish
