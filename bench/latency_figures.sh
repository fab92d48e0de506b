# shellcheck shell=bash
# How soon a dead manager is back, whatever the outside world does, in a
# sandbox: eleven quarantine databases (one real PostgreSQL on eleven
# addresses of a second host, a connection held to each), of which N stop
# answering (their addresses taken off the peer, so packets to them vanish),
# and a row where the platform query tool inside the peer-list command
# hangs. For each row a fresh watchdog has its manager killed right after a
# pass's manager check (its administration database connect line). The
# watchdog runs at real speed unless WD_SPEED says otherwise: the figures are
# taken by polling, and a poll's delay on a busy machine is multiplied by the
# speed. Printed, in the watchdog's own seconds:
#   - kill to start: from the kill to the control script's start (or a
#     round's restart) of the manager;
#   - pass: the shorter of two whole passes (from one connect line to the
#     next) once the row's fault is in place.
# Rows: the numbers of silent databases given as arguments (0 1 3 10 unless
# given), then "hung" for the hung query.
# Run: bench/run.sh BIN_DIR latency_figures.sh [N...]
WD_SPEED=${WD_SPEED:-1}
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"

rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(0 1 3 10)
rows+=(hung)
databases=11
now_ms() { echo $(($(date +%s%N) / 1000000)); }
watchdog_s() { echo $((($2 - $1) * WD_SPEED / 1000)); }

pg_init /opt/sandbox/admindb || fail "initdb failed"
pg_clone /opt/sandbox/admindb /opt/sandbox/euqdb
pg_start /opt/sandbox/admindb 127.0.0.5 || fail "admin db did not start"
peer_create
peer_add_addresses "$databases"
PG_OPTIONS="-c max_connections=60" pg_start /opt/sandbox/euqdb "$(echo "$PEER_ADDRS" | tr ' ' ',')" \
    5432 "$PEER_PID" || fail "quarantine db did not start"
for address in $PEER_ADDRS; do
    pg_hold_connection "$address"
done
# The addresses that may be silenced: all but the first.
read -r -a extra <<<"${PEER_ADDRS#* }"

mute() {
    local i
    for i in $(seq 0 $(($1 - 1))); do
        peer_run ip addr del "${extra[$i]}/32" dev veth1
    done
}
unmute() {
    local address
    for address in "${extra[@]}"; do
        peer_run ip addr add "$address/32" dev veth1 2>/dev/null
    done
}

# admin_lines NAME: the connect lines of the administration database.
admin_lines() { count_lines "$(wd_out "$1")" '^connect to 127\.0\.0\.5:5432, returned '; }
# next_line NAME: waits for the next connect line; prints the time it came.
next_line() {
    local at
    at=$(admin_lines "$1")
    wait_until 300 at_least $((at + 1)) admin_lines "$1" || fail "$1: no next pass"
    now_ms
}

# manager_starts: the control script's starts and restarts of the manager so
# far (a quarantine round restarts it too); cheap enough to poll often.
manager_starts() { grep -c -e $'\tS99MANAGER\tstart$' -e $'\tS99MANAGER\trestart$' "$RECORD"; }

# kill_after_check NAME: kills the manager right after a pass's connect line.
# Its pid is looked up a pass before, so that the kill comes within a poll
# of the line; a pass that started or restarted the manager meanwhile (a
# quarantine round) makes it try again with the next pass.
kill_after_check() {
    local manager starts
    for _ in 1 2 3 4 5; do
        manager=$(manager_pids)
        starts=$(manager_starts)
        next_line "$1" >/dev/null
        if [ "$(manager_starts)" -eq "$starts" ]; then
            kill -KILL $manager
            return 0
        fi
    done
    fail "$1: the manager was restarted in every pass"
}

one_row() {
    local row=$1 name=row$1 pid starts killed back shortest=999999 i a b
    case $row in
    hung) echo 100000 >/opt/KelpLabs/Amberdock/data_port_delay ;;
    *) mute "$row" ;;
    esac
    # The watchdog starts the manager itself, so that a killed one is reaped
    # at once, as on an appliance, by the watchdog's reaper.
    wd_launch "$name" -debug
    pid=$(wd_child_pid "$name")
    wait_until 60 manager_running || fail "$name: no manager"
    next_line "$name" >/dev/null
    a=$(next_line "$name")
    for i in 1 2; do
        b=$(next_line "$name")
        [ $((b - a)) -ge "$shortest" ] || shortest=$((b - a))
        a=$b
    done
    kill_after_check "$name"
    killed=$(now_ms)
    starts=$(manager_starts)
    wait_until 600 at_least $((starts + 1)) manager_starts || fail "$name: manager not started again"
    back=$(now_ms)
    # A shutdown request that comes while a control script runs is acted on
    # once the script has ended, or at the scripts' bound of 300 seconds.
    kill -TERM "$pid"
    wd_wait_exit "$name" "$pid" 330 >/dev/null
    printf '%-12s %12s %10s\n' "$row" "$(watchdog_s "$killed" "$back")" \
        "$(watchdog_s 0 "$shortest")"
    rm -f /opt/KelpLabs/Amberdock/data_port_delay
    unmute
    # shellcheck disable=SC2046 # split on purpose: one argument a pid
    kill -KILL $(manager_pids) 2>/dev/null
}

echo "watchdog at x$WD_SPEED; figures in the watchdog's seconds"
printf '%-12s %12s %10s\n' "unreachable" "kill->start" "pass"
for row in "${rows[@]}"; do
    one_row "$row"
done
