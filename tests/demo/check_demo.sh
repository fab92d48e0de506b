#!/bin/bash
# The demo runs start to end, and leaves nothing behind: no process, no
# mount, no namespace, whether it ends on its own or is interrupted (Ctrl-C).
# Usage: check_demo.sh BIN_DIR
set -u
bin_dir=$(cd "${1:?usage: check_demo.sh BIN_DIR}" && pwd)
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/varo-demo-check.XXXXXX)
failures=0

check() {
    if eval "$2"; then
        printf 'PASS %s\n' "$1"
    else
        printf 'FAIL %s\n' "$1"
        failures=$((failures + 1))
    fi
}

# What the host has: namespaces, mounts, and processes of the programs the
# demo starts.
snapshot() {
    {
        echo "# namespaces"
        lsns -n -o NS,TYPE | sort
        echo "# mounts"
        findmnt -rn -o TARGET,SOURCE | sort
        echo "# processes"
        ps -eo comm=,args= | grep -E 'varomgr|varotasks|postgres|faketime|subreaper|euqutil|db_maintain' |
            grep -v grep | sort
    } >"$1"
}

# In a process group of its own, as a terminal runs a command, and with SIGINT
# at its default even though a script's background jobs start with it ignored,
# so that the interrupt below is what Ctrl-C would be.
run_demo() {
    DEMO_OUT=$work/$1 VARO_BIN_DIR=$bin_dir setsid env --default-signal=INT \
        "$project/scripts/demo.sh" </dev/null >"$work/$1.log" 2>&1 &
    DEMO_PID=$!
}

# Polls for a text in a file, against a deadline of real seconds.
wait_for_text() {
    local deadline=$((SECONDS + $3))
    until grep -q -- "$2" "$1" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

snapshot "$work/before"

# 1. To the end.
run_demo whole
wait "$DEMO_PID"
status=$?
check "the demo ends with status 0" '[ "$status" -eq 0 ]'
check "the watchdog took the database as down and switched the recipient check off" \
    'grep -q "Admindb 127.0.0.5:5432 is down" "$work/whole.log" && grep -q "postctl.sh disable rcpt_check" "$work/whole.log"'
check "the recovery restarted the hung processes and the manager" \
    'grep -q "rcVaro restart_others_hang" "$work/whole.log" && grep -q "S99MANAGER restart" "$work/whole.log"'
check "the demo printed the watchdog's journal of the outage and the recovery" \
    'grep -q "^    warning: administration database 127.0.0.5:5432 down after 3 failed probes$" "$work/whole.log" &&
     grep -q "^    notice: restarting manager with S99MANAGER restart (administration database recovered)$" "$work/whole.log"'
check "the simulated hour went through all twelve slots" \
    '[ "$(grep -c "^    slot " "$work/whole.log")" -eq 12 ]'
check "the logs are kept where the demo says" \
    'grep -q "Logs and records are in $work/whole" "$work/whole.log" && ls "$work"/whole/log/varotasks.debug.* >/dev/null'
snapshot "$work/after-whole"
check "nothing is left behind after a whole run" 'diff "$work/before" "$work/after-whole"'

# 2. Interrupted while the database is down.
run_demo interrupted
if wait_for_text "$work/interrupted.log" "Stopping PostgreSQL" 120; then
    kill -INT -- -"$DEMO_PID"
fi
wait "$DEMO_PID"
status=$?
check "Ctrl-C ends the demo (status 130)" '[ "$status" -eq 130 ]'
check "the interrupted demo says where its logs are" \
    'grep -q "Logs and records so far: $work/interrupted" "$work/interrupted.log"'
# The kernel tears the namespaces down right after the demo's last process.
settled() {
    snapshot "$work/after-interrupt"
    diff -q "$work/before" "$work/after-interrupt" >/dev/null
}
deadline=$((SECONDS + 10))
until settled || ((SECONDS >= deadline)); do sleep 0.2; done
check "nothing is left behind after Ctrl-C" 'diff "$work/before" "$work/after-interrupt"'

if [ "$failures" -ne 0 ]; then
    echo "demo logs: $work" >&2
    exit 1
fi
rm -rf "$work"
