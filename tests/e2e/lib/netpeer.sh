# shellcheck shell=bash
# A second host for the sandbox: a network namespace joined to the sandbox's
# by a veth pair (source inside the sandbox).
#
#   peer_create        198.18.0.1 here (veth0), 198.18.0.2 on the peer (veth1);
#                      sets PEER_PID, a process that holds the peer namespace
#   peer_add_addresses N
#                      N - 1 more addresses on the peer (198.18.1.1 and on),
#                      reached through the same link and muted with it; sets
#                      PEER_ADDRS, all N, PEER_ADDR first
#   peer_run CMD...    runs CMD in the peer's network namespace
#   peer_cut           the peer stops answering: its side of the link goes
#                      down, while the sandbox keeps a permanent neighbour
#                      entry for it, so packets to it vanish without an error
#                      and connection attempts time out; established
#                      connections stay established (nothing is sent on them)
#   peer_restore       the link comes back

[ -z "${_VARO_LIB_NETPEER:-}" ] || return 0
_VARO_LIB_NETPEER=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"

PEER_ADDR=198.18.0.2
LOCAL_ADDR=198.18.0.1

peer_create() {
    unshare --net sleep 1000000 &
    PEER_PID=$!
    local own
    own=$(readlink /proc/self/ns/net)
    wait_until 10 sh -c "[ \"\$(readlink /proc/$PEER_PID/ns/net)\" != '$own' ]" ||
        fail "peer namespace not created"
    ip link add veth0 type veth peer name veth1 netns "$PEER_PID" || fail "no veth pair"
    ip addr add "$LOCAL_ADDR/30" dev veth0
    ip link set veth0 up
    peer_run ip link set lo up
    peer_run ip addr add "$PEER_ADDR/30" dev veth1
    peer_run ip link set veth1 up
    local mac
    mac=$(peer_run ip -o link show veth1 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
    ip neigh replace "$PEER_ADDR" lladdr "$mac" dev veth0 nud permanent || fail "no neighbour entry"
}

peer_run() {
    nsenter -t "$PEER_PID" -n "$@"
}

peer_cut() {
    peer_run ip link set veth1 down
}

peer_restore() {
    peer_run ip link set veth1 up
}

peer_add_addresses() {
    local n=$1 i address mac
    mac=$(peer_run ip -o link show veth1 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
    PEER_ADDRS=$PEER_ADDR
    for i in $(seq 1 $((n - 1))); do
        address=198.18.1.$i
        peer_run ip addr add "$address/32" dev veth1 || fail "no address $address"
        ip route add "$address/32" dev veth0 src "$LOCAL_ADDR" || fail "no route to $address"
        ip neigh replace "$address" lladdr "$mac" dev veth0 nud permanent ||
            fail "no neighbour entry for $address"
        PEER_ADDRS="$PEER_ADDRS $address"
    done
}
