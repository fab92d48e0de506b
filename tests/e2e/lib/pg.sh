# shellcheck shell=bash
# A real PostgreSQL server for the sandbox (source inside the sandbox).
# Everything lives below a folder the caller names, on the sandbox's tmpfs;
# the server runs as the unprivileged user "postgres" and keeps its socket in
# that folder, so nothing outside the sandbox is touched.
#
#   pg_init DIR                     a new cluster in DIR (takes a few seconds)
#   pg_clone DIR NEW_DIR            a copy of a stopped cluster (fast)
#   pg_start DIR ADDRESS [PORT] [NETNS_PID]
#                                   start listening on ADDRESS:PORT (5432),
#                                   in the network namespace of NETNS_PID if given;
#                                   PG_OPTIONS adds server options ("-c name=value")
#   pg_stop DIR                     immediate stop (the outage)
#   pg_hold_connection ADDRESS [PORT]
#                                   a client that keeps one connection open;
#                                   sets PG_CLIENT_PID
#   pg_admin_and_quarantine DIR     the two databases of the supervision (below)

[ -z "${_VARO_LIB_PG:-}" ] || return 0
_VARO_LIB_PG=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"
source "${BASH_SOURCE[0]%/*}/netpeer.sh"

# The server programs of the newest PostgreSQL installed (Debian keeps each
# major version in its own folder), unless PG_BIN names them.
pg_find_bin() {
    local dir
    dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [ -x "$dir/pg_ctl" ] && echo "$dir"
}
PG_BIN=${PG_BIN:-$(pg_find_bin)}
PG_USER=${PG_USER:-postgres}

pg_init() {
    local dir=$1
    [ -n "$PG_BIN" ] || {
        echo "no PostgreSQL server programs below /usr/lib/postgresql" >&2
        return 1
    }
    mkdir -p "$dir"
    chown "$PG_USER" "$dir"
    chmod 0755 "$dir"
    runuser -u "$PG_USER" -- "$PG_BIN/initdb" -D "$dir/data" -A trust -U postgres -N \
        --no-instructions >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        return 1
    }
    # Clients come from the sandbox's own addresses, on loopback or the link.
    echo 'host all all 0.0.0.0/0 trust' >>"$dir/data/pg_hba.conf"
}

pg_clone() {
    mkdir -p "$2"
    chown "$PG_USER" "$2"
    chmod 0755 "$2"
    cp -a "$1/data" "$2/data"
}

pg_start() {
    local dir=$1 address=$2 port=${3:-5432} netns=${4:-}
    local enter=()
    [ -n "$netns" ] && enter=(nsenter -t "$netns" -n)
    "${enter[@]}" runuser -u "$PG_USER" -- "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" \
        -w -t 60 -o "-c listen_addresses=$address -p $port -c unix_socket_directories=$dir -c fsync=off -c max_connections=20 -c shared_buffers=16MB ${PG_OPTIONS:-}" \
        start >/dev/null || {
        cat "$dir/server.log" >&2
        return 1
    }
}

pg_stop() {
    runuser -u "$PG_USER" -- "$PG_BIN/pg_ctl" -D "$1/data" -m immediate -w stop >/dev/null
}

pg_hold_connection() {
    local address=$1 port=${2:-5432}
    "$PG_BIN/psql" -X -q -h "$address" -p "$port" -U postgres -d postgres \
        -c 'select pg_sleep(100000)' </dev/null >/dev/null 2>&1 &
    # shellcheck disable=SC2034 # for the caller (see the list above)
    PG_CLIENT_PID=$!
    wait_until 20 sh -c "netstat -tn | grep ESTABLISHED | grep -q ' $address:$port '" ||
        fail "no connection held to $address:$port"
}

# pg_admin_and_quarantine DIR: the administration database on 127.0.0.5 (the
# relay's LDAP host too), in DIR/admindb, and a quarantine database on a
# second host (peer_create of netpeer.sh, sourced too), in DIR/euqdb, with a
# connection to it held open. Fails the scenario when either does not start.
pg_admin_and_quarantine() {
    pg_init "$1/admindb" || fail "initdb failed"
    pg_clone "$1/admindb" "$1/euqdb"
    pg_start "$1/admindb" 127.0.0.5 || fail "admin db did not start"
    peer_create
    pg_start "$1/euqdb" "$PEER_ADDR" 5432 "$PEER_PID" || fail "quarantine db did not start"
    pg_hold_connection "$PEER_ADDR"
}
