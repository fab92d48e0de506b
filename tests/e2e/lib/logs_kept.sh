# Logs kept: what a log held before a fault row must still be there, in
# order, afterwards (sourced by faults.sh).

mkdir -p "$FAULTS_WORK/snapshots"

# faults_log_keep FILE...: remembers what the files hold now.
faults_log_keep() {
    local file
    for file in "$@"; do
        [ -f "$file" ] || continue
        cp "$file" "$FAULTS_WORK/snapshots/$(echo "$file" | tr / _)"
        echo "$file" >>"$FAULTS_WORK/snapshots.list"
    done
}

# faults_logs_kept ROW: every remembered file still begins with what it held.
faults_logs_kept() {
    local file snapshot size
    [ -f "$FAULTS_WORK/snapshots.list" ] || return 0
    while read -r file; do
        snapshot=$FAULTS_WORK/snapshots/$(echo "$file" | tr / _)
        size=$(stat -c %s "$snapshot")
        [ -f "$file" ] || fail "$1: log $file is gone"
        cmp -s -n "$size" "$snapshot" "$file" || fail "$1: earlier lines of $file lost or changed"
    done <"$FAULTS_WORK/snapshots.list"
}

# faults_logs_forget: no file remembered any longer.
faults_logs_forget() {
    rm -f "$FAULTS_WORK/snapshots.list" "$FAULTS_WORK"/snapshots/*
}
