# shellcheck shell=bash
# The watchdog's journal in a scenario (source inside the sandbox; it brings
# watchdog.sh): a listener on /dev/log records what the watchdog sends to the
# system log.
#
#   journal_listen      gives the sandbox a /dev of its own (a tmpfs holding
#                       the host's nodes and folders bound back, so nothing
#                       on the host changes, not even where the host has no
#                       /dev/log) and starts the listener on its /dev/log;
#                       sets JOURNAL_LISTENER to its pid. With JOURNAL_QUEUE
#                       set, the sandbox's datagram queues (of sockets
#                       created from then on) hold that many messages
#                       (net.unix.max_dgram_qlen, one per network namespace)
#   journal_lines       the recorded lines of the watchdog, as "LEVEL: text";
#                       one of its messages that is not a daemon-facility line
#                       in the usual form shows as "unexpected: <message>";
#                       other programs' messages (runuser's, say) are left out
#   journal_pids        the distinct pids the lines carry
#   wait_journal N TEXT [SECONDS]
#                       waits until the line "TEXT" (with its level) was
#                       recorded N times
#
# And a service manager's stand-in for the keep-alive:
#
#   notify_listen PATH  starts a listener on PATH that records each message
#                       with the moment it came (NOTIFY_RECORD)
#   notify_count        the "WATCHDOG=1" messages so far
#   notify_mark         sends a message of its own through the socket and
#                       waits until it is recorded, so that every message
#                       sent before it is recorded too; prints its text
#   notify_count_after MARK
#                       the "WATCHDOG=1" messages recorded after that mark
#   notify_longest_gap_ms FROM
#                       the longest time between two of them, from the
#                       FROMth on (counted from 1)

[ -z "${_VARO_LIB_JOURNAL:-}" ] || return 0
_VARO_LIB_JOURNAL=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"
source "${BASH_SOURCE[0]%/*}/watchdog.sh"

JOURNAL_RECORD=$WD_WORK/journal.record
JOURNAL_HOST_DEV=/opt/sandbox/host-dev

journal_private_dev() {
    mkdir -p "$JOURNAL_HOST_DEV"
    mount --rbind /dev "$JOURNAL_HOST_DEV" || fail "cannot bind /dev"
    mount -t tmpfs -o mode=0755 sandbox-dev /dev || fail "cannot mount a tmpfs over /dev"
    local entry name
    for entry in "$JOURNAL_HOST_DEV"/* "$JOURNAL_HOST_DEV"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        [ "$name" = log ] && continue
        if [ -L "$entry" ]; then
            cp -P "$entry" "/dev/$name"
        elif [ -d "$entry" ]; then
            mkdir "/dev/$name" && mount --rbind "$entry" "/dev/$name"
        else
            touch "/dev/$name" && mount --bind "$entry" "/dev/$name"
        fi || fail "cannot bring /dev/$name back"
    done
}

journal_listen() {
    journal_private_dev
    journal_build_listener
    rm -f "$JOURNAL_RECORD"
    if [ -n "${JOURNAL_QUEUE:-}" ]; then
        echo "$JOURNAL_QUEUE" >/proc/sys/net/unix/max_dgram_qlen ||
            fail "cannot set the datagram queue length"
    fi
    "$WD_WORK/journal_listener" /dev/log "$JOURNAL_RECORD" </dev/null >/dev/null 2>&1 &
    # shellcheck disable=SC2034 # read by the scenarios that source this
    JOURNAL_LISTENER=$!
    wait_until 10 test -S /dev/log || fail "journal listener did not start"
}

journal_build_listener() {
    if [ ! -x "$WD_WORK/journal_listener" ]; then
        cc -O -o "$WD_WORK/journal_listener" "$E2E_ROOT/lib/journal_listener.c" ||
            fail "cannot build the journal listener"
    fi
}

NOTIFY_RECORD=$WD_WORK/notify.record

notify_listen() {
    journal_build_listener
    NOTIFY_PATH=$1
    rm -f "$NOTIFY_RECORD" "$1"
    "$WD_WORK/journal_listener" -t "$1" "$NOTIFY_RECORD" </dev/null >/dev/null 2>&1 &
    wait_until 10 test -S "$1" || fail "notify listener did not start"
}

notify_mark() {
    local mark="mark-$BASHPID-$SECONDS-$RANDOM"
    logger -d -u "$NOTIFY_PATH" -- "$mark" || fail "cannot send $mark"
    wait_until 10 grep -q -- " $mark\$" "$NOTIFY_RECORD" || fail "$mark not recorded"
    echo "$mark"
}

notify_count_after() {
    awk -v mark=" $1" 'substr($0, length($0) - length(mark) + 1) == mark { seen = 1; next }
        seen && / WATCHDOG=1$/ { n++ } END { print n + 0 }' "$NOTIFY_RECORD"
}

notify_count() {
    local n
    n=$(grep -c ' WATCHDOG=1$' "$NOTIFY_RECORD" 2>/dev/null)
    echo "${n:-0}"
}

notify_longest_gap_ms() {
    grep ' WATCHDOG=1$' "$NOTIFY_RECORD" 2>/dev/null | tail -n +"$1" |
        awk 'NR > 1 && $1 - last > gap { gap = $1 - last } { last = $1 } END { print gap + 0 }'
}

# "<PRI>Mmm dd hh:mm:ss varomgrmon[PID]: text", the facility being daemon (3).
journal_lines() {
    local line pri text
    local -a levels=(emerg alert crit err warning notice info debug)
    [ -e "$JOURNAL_RECORD" ] || return 0
    while IFS= read -r line; do
        if [[ $line =~ ^\<([0-9]+)\>[A-Z][a-z]{2}\ [\ 0-9][0-9]\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ varomgrmon\[[0-9]+\]:\ (.*)$ ]] &&
            ((BASH_REMATCH[1] / 8 == 3)); then
            pri=${BASH_REMATCH[1]}
            text=${BASH_REMATCH[2]}
            printf '%s: %s\n' "${levels[pri % 8]}" "$text"
        elif [[ $line == *varomgrmon* ]]; then
            printf 'unexpected: %s\n' "$line"
        fi
    done <"$JOURNAL_RECORD"
}

journal_pids() {
    sed -n 's/^<[0-9]*>.\{15\} varomgrmon\[\([0-9]*\)\]: .*/\1/p' "$JOURNAL_RECORD" 2>/dev/null |
        sort -u
}

journal_count() {
    local n
    n=$(journal_lines | grep -c -x -F -- "$1")
    echo "${n:-0}"
}

wait_journal() {
    wait_until "${3:-120}" at_least "$1" journal_count "$2" ||
        fail "expected $1 x [$2] in the journal, have: $(journal_lines | tr '\n' '|')"
}

# The version text the watchdog reports at its start.
# shellcheck disable=SC2034 # read by the scenarios that source this
JOURNAL_VERSION='Version 8.2-Build_Linux_1762 $Date: Oct 24 2014 04:28:17$'

# socket_fds PID: the descriptors of PID that are sockets, one "fd flags" line
# each (flags in octal, as /proc shows them).
socket_fds() {
    local fd
    for fd in /proc/$1/fd/*; do
        case $(readlink "$fd" 2>/dev/null) in
        socket:*) echo "${fd##*/} $(sed -n 's/^flags:[[:space:]]*//p' "/proc/$1/fdinfo/${fd##*/}")" ;;
        esac
    done
}

# all_close_on_exec: true when every "fd flags" line read from standard input
# has the close-on-exec flag (02000000).
all_close_on_exec() {
    local fd flags
    while read -r fd flags; do
        (((8#$flags & 8#2000000) != 0)) || return 1
    done
}
