# shellcheck shell=bash
# The watchdog's operator view in a scenario (source inside the sandbox; it
# brings journal.sh): the status texts it sends as "STATUS=" on NOTIFY_SOCKET,
# and the versions of its metrics file.
#
#   status_listen PATH  a service manager's stand-in on PATH (notify_listen of
#                       journal.sh) whose queue holds 512 datagrams, so that a
#                       burst of texts while the listener waits for the
#                       processor is not dropped by the watchdog's
#                       non-blocking sends
#   status_texts [MARK] the status texts recorded, in order, one a line; with
#                       a mark of notify_mark only those recorded after it
#   status_of_pass N    the texts of pass N, in order
#   status_pass_of TEXT_ERE [MARK]
#                       the pass of the first text (after MARK) matching the
#                       extended regular expression; nothing when none does
#   status_pass_from N TEXT_ERE [MARK]
#                       the same, of pass N or a later one
#   wait_status SECONDS TEXT_ERE [MARK]
#                       waits until a text (after MARK) matches
#   status_summaries    a summary of every text (operator_view.py status),
#                       failing the scenario on a text not in the status
#                       line's form
#
#   metrics_watch FOLDER
#                       keeps every version of FOLDER/varomgrmon.prom from now
#                       on (metrics_watch.c) in METRICS_KEPT, sets
#                       METRICS_WATCHER to its pid
#   metrics_watch_stop  ends the watcher
#   metrics_versions    the versions kept so far, oldest first, one path a line
#   metrics_of_pass N   the version written at the end of pass N
#   metrics_before N    the last version written before pass N
#   metrics_passes      the pass of every version kept, on one line
#   metrics_value FILE SAMPLE [LABEL=VALUE...]
#                       a sample's value in FILE (nothing when it has none)
#   metrics_summaries FILE...
#                       a summary of each file (operator_view.py metrics),
#                       each parsed by Debian's Prometheus client parser;
#                       fails the scenario on a file it refuses
#   metrics_promtool FILE...
#                       "promtool check metrics" on each file when promtool is
#                       installed; prints whether it ran

[ -z "${_VARO_LIB_OPERATOR_VIEW:-}" ] || return 0
_VARO_LIB_OPERATOR_VIEW=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"
source "${BASH_SOURCE[0]%/*}/journal.sh"

# Debian's interpreter, the one its python3-prometheus-client is installed for.
operator_view_py() {
    /usr/bin/python3 "$E2E_ROOT/lib/operator_view.py" "$@"
}
METRICS_NAME=varomgrmon.prom
METRICS_KEPT=$WD_WORK/metrics.kept

status_listen() {
    # Per network namespace: the sandbox's own, for sockets made from now on.
    echo 512 >/proc/sys/net/unix/max_dgram_qlen || fail "cannot set the datagram queue length"
    notify_listen "$1"
}

status_texts() {
    if [ -n "${1:-}" ]; then
        awk -v mark=" $1" 'substr($0, length($0) - length(mark) + 1) == mark { seen = 1; next }
            seen' "$NOTIFY_RECORD"
    else
        cat "$NOTIFY_RECORD" 2>/dev/null
    fi | sed -n 's/^[0-9]* STATUS=//p'
}

status_of_pass() {
    status_texts | grep "^pass $1: "
}

status_pass_of() {
    status_texts "${2:-}" | grep -E -m 1 -- "$1" | sed -n 's/^pass \([0-9]*\): .*/\1/p'
}

status_pass_from() {
    status_texts "${3:-}" | grep -E -- "$2" | sed -n 's/^pass \([0-9]*\): .*/\1/p' |
        awk -v from="$1" '$1 >= from { print; exit }'
}

status_seen() {
    status_texts "${2:-}" | grep -q -E -- "$1"
}

wait_status() {
    wait_until "$1" status_seen "$2" "${3:-}" ||
        fail "no status text matching [$2] within $1 s; last: $(status_texts | tail -n 1)"
}

status_summaries() {
    local texts=$WD_WORK/status.texts
    status_texts >"$texts"
    operator_view_py status "$texts" || fail "a status text not in the status line's form"
}

metrics_watch() {
    if [ ! -x "$WD_WORK/metrics_watch" ]; then
        cc -O -o "$WD_WORK/metrics_watch" "$E2E_ROOT/lib/metrics_watch.c" ||
            fail "cannot build the metrics watcher"
    fi
    rm -rf "$METRICS_KEPT"
    mkdir -p "$METRICS_KEPT"
    "$WD_WORK/metrics_watch" "$1" "$METRICS_NAME" "$METRICS_KEPT" </dev/null >/dev/null 2>"$WD_WORK/metrics_watch.err" &
    METRICS_WATCHER=$!
    wait_until 10 test -e "$METRICS_KEPT/count" || fail "metrics watcher did not start"
}

metrics_watch_stop() {
    kill -KILL "$METRICS_WATCHER" 2>/dev/null
    wait "$METRICS_WATCHER" 2>/dev/null
    return 0
}

metrics_versions() {
    local file
    # Numbered with leading zeros, so the glob's order is the order seen.
    for file in "$METRICS_KEPT"/[0-9]*; do
        [ -e "$file" ] && echo "$file"
    done
    return 0
}

metrics_value() {
    operator_view_py value "$@" || fail "metrics file $1 not read"
}

metrics_summaries() {
    [ $# -gt 0 ] || return 0
    operator_view_py metrics "$@" || fail "a metrics file the Prometheus client parser refuses"
}

metrics_promtool() {
    if ! command -v promtool >/dev/null; then
        echo "promtool not installed"
        return 0
    fi
    local file
    for file in "$@"; do
        promtool check metrics <"$file" || fail "promtool refuses $file: $(cat "$file")"
    done
    echo "promtool checked $# files"
}

# metrics_of_pass N: the version kept that was written at the end of pass N;
# nothing when none was seen.
metrics_of_pass() {
    local versions
    versions=$(metrics_versions)
    [ -n "$versions" ] || return 0
    # shellcheck disable=SC2086 # one path a word
    grep -l -x "varomgrmon_passes_total $1" $versions | tail -n 1
}

# metrics_before N: the last version kept that was written before pass N
# began (a pass that changed nothing writes no file, up to a refresh);
# nothing when none was seen.
metrics_before() {
    local file pass found=
    for file in $(metrics_versions); do
        pass=$(sed -n 's/^varomgrmon_passes_total //p' "$file")
        [ -n "$pass" ] && [ "$pass" -lt "$1" ] && found=$file
    done
    echo "$found"
}

# metrics_passes: the pass of every version kept, in order, on one line.
metrics_passes() {
    local file
    for file in $(metrics_versions); do
        sed -n 's/^varomgrmon_passes_total //p' "$file"
    done | tr '\n' ' '
}
