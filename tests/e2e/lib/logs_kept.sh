# shellcheck shell=bash
# Logs kept: what a log held before a fault row must still be there, in
# order, afterwards (faults.sh sources it).

[ -z "${_VARO_LIB_LOGS_KEPT:-}" ] || return 0
_VARO_LIB_LOGS_KEPT=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"
source "${BASH_SOURCE[0]%/*}/faults.sh"

mkdir -p "$FAULTS_WORK/snapshots"

# logs_keep FILE...: remembers what the files hold now.
logs_keep() {
    local file
    for file in "$@"; do
        [ -f "$file" ] || continue
        cp "$file" "$FAULTS_WORK/snapshots/$(echo "$file" | tr / _)"
        echo "$file" >>"$FAULTS_WORK/snapshots.list"
    done
}

# logs_kept ROW: every remembered file still begins with what it held.
logs_kept() {
    local file snapshot size
    [ -f "$FAULTS_WORK/snapshots.list" ] || return 0
    while read -r file; do
        snapshot=$FAULTS_WORK/snapshots/$(echo "$file" | tr / _)
        size=$(stat -c %s "$snapshot")
        [ -f "$file" ] || fail "$1: log $file is gone"
        cmp -s -n "$size" "$snapshot" "$file" || fail "$1: earlier lines of $file lost or changed"
    done <"$FAULTS_WORK/snapshots.list"
}

# logs_forget: no file remembered any longer.
logs_forget() {
    rm -f "$FAULTS_WORK/snapshots.list" "$FAULTS_WORK"/snapshots/*
}
