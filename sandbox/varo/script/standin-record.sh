# shellcheck shell=bash
# Sourced first by every stand-in (script/standin, script/S99MANAGER,
# bin/standin-daemon, the init.d script): sets name (what the stand-in was
# called by), root (the installation root) and record (the record file), and
# writes the stand-in's lines there.
#
# The record file is $STANDIN_RECORD, or log/standin.record below the root.
# Record line (tab separated): local time, name, what happened (for a call,
# its arguments). Beside it, "<record>.pids" gets one line per call: local
# time, name, process id (the id of the process that runs the stand-in, so a
# caller that exec'd into it can be matched).
name=${0##*/}
root=${VARO_HOME:-/opt/kelp/varo}
record=${STANDIN_RECORD:-$root/log/standin.record}

# standin_record_pid [TIME]: the line in "<record>.pids", at TIME or now.
standin_record_pid() {
    printf '%s\t%s\t%s\n' "${1:-$(date '+%F %T')}" "$name" "$$" >>"$record.pids"
}

# standin_record_call ARGUMENTS: records a call and its process id, at one time.
standin_record_call() {
    local now
    now=$(date '+%F %T')
    printf '%s\t%s\t%s\n' "$now" "$name" "$1" >>"$record"
    standin_record_pid "$now"
}

# standin_note TEXT: records TEXT now. The time comes from printf itself: no
# child process, so a note written in a signal handler is on record at once,
# before whoever sent the signal goes on.
standin_note() {
    printf '%(%F %T)T\t%s\t%s\n' -1 "$name" "$1" >>"$record"
}
