#!/bin/bash
# The demo runs start to end, shows the watchdog's status line and metrics,
# and leaves nothing behind: no process, no mount, no namespace, whether it
# ends on its own or is interrupted (Ctrl-C). A package install that fails
# shows one line and where apt's output is, not apt's output itself.
# Usage: check_demo.sh BIN_DIR
set -u
bin_dir=$(cd "${1:?usage: check_demo.sh BIN_DIR}" && pwd)
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/varo-demo-check.XXXXXX)
source "$project/tests/e2e/lib/common.sh"
failures=0

check() {
    if eval "$2"; then
        printf 'PASS %s\n' "$1"
    else
        printf 'FAIL %s\n' "$1"
        failures=$((failures + 1))
    fi
}

# Only what the demo itself starts is looked at, so that other work on the
# machine cannot fail the check: while the demo runs, a watcher records every
# process of its tree (pid and start time) and every namespace those
# processes live in that is not our own.
own_namespaces() {
    local ns
    for ns in /proc/self/ns/*; do readlink "$ns"; done | sort -u
}

# start_time PID: when the process started (clock ticks since boot), read
# after the command name, which may itself hold blanks.
start_time() {
    sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20
}

# descendants PID: PID and every process below it, one "pid starttime" each.
descendants() {
    local pids=" $1 " changed=1 pid ppid start
    while ((changed)); do
        changed=0
        while read -r pid ppid; do
            if [[ $pids == *" $ppid "* && $pids != *" $pid "* ]]; then
                pids+="$pid "
                changed=1
            fi
        done < <(ps -e -o pid=,ppid=)
    done
    # A process that ends between the listing and the reading has no start
    # time; it is not recorded, or it would count as a survivor later.
    for pid in $pids; do
        start=$(start_time "$pid")
        [ -n "$start" ] && echo "$pid $start"
    done
}

# watch_tree ROOT_PID NAME: records the tree below ROOT_PID into NAME.procs
# and NAME.ns until ROOT_PID ends.
watch_tree() {
    local root=$1 name=$2 pid start
    : >"$work/$name.procs"
    : >"$work/$name.ns"
    while process_running "$root"; do
        while read -r pid start; do
            echo "$pid $start" >>"$work/$name.procs"
            for ns in /proc/"$pid"/ns/*; do readlink "$ns" 2>/dev/null; done >>"$work/$name.ns"
        done < <(descendants "$root")
        sort -u -o "$work/$name.procs" "$work/$name.procs"
        sort -u "$work/$name.ns" | comm -23 - <(own_namespaces) >"$work/$name.ns.tmp"
        mv "$work/$name.ns.tmp" "$work/$name.ns"
        sleep 0.2
    done
}

# Processes of the recorded tree that still run (same pid, same start time).
survivors() {
    local pid start
    while read -r pid start; do
        [ "$(start_time "$pid")" = "$start" ] && echo "$pid"
    done <"$work/$1.procs"
}

# Namespaces of the recorded tree that still exist on the machine.
namespaces_left() {
    lsns -n -o NS,TYPE | awk '{print $2 ":[" $1 "]"}' | sort -u | comm -12 - "$work/$1.ns"
}

# Mounts the demo could leave on the host: its sandbox paths and temporary folders.
demo_mounts() {
    findmnt -rn -o TARGET,SOURCE | grep -E '^(/opt|/etc/init\.d|/dev/shm|/dev/log|/tmp/varo-demo)' | sort
}

left_behind() {
    [ -z "$(survivors "$1")" ] && [ -z "$(namespaces_left "$1")" ] &&
        [ "$(demo_mounts)" = "$(cat "$work/mounts.before")" ]
}

# The kernel tears a namespace's processes down right after its first one
# ends; on a busy machine that can take a while before what is left is named.
nothing_left_behind() {
    wait_until 60 left_behind "$1" && return 0
    echo "left behind: processes [$(survivors "$1" | tr '\n' ' ')]" \
        "namespaces [$(namespaces_left "$1" | tr '\n' ' ')] mounts [$(demo_mounts | tr '\n' ' ')]"
    return 1
}

# In a process group of its own, as a terminal runs a command, and with SIGINT
# at its default even though a script's background jobs start with it ignored,
# so that the interrupt below is what Ctrl-C would be.
run_demo() {
    DEMO_OUT=$work/$1 VARO_BIN_DIR=$bin_dir setsid env --default-signal=INT \
        "$project/scripts/demo.sh" </dev/null >"$work/$1.log" 2>&1 &
    DEMO_PID=$!
    watch_tree "$DEMO_PID" "$1" &
    WATCH_PID=$!
}

demo_mounts >"$work/mounts.before"

# 1. To the end.
run_demo whole
wait "$DEMO_PID"
status=$?
wait "$WATCH_PID"
check "the demo ends with status 0" '[ "$status" -eq 0 ]'
check "the watchdog took the database as down and switched the recipient check off" \
    'grep -q "Admindb 127.0.0.5:5432 is down" "$work/whole.log" && grep -q "postctl.sh disable rcpt_check" "$work/whole.log"'
check "the recovery restarted the hung processes and the manager" \
    'grep -q "rcVaro restart_others_hang" "$work/whole.log" && grep -q "S99MANAGER restart" "$work/whole.log"'
check "the demo printed the watchdog's journal of the outage and the recovery" \
    'grep -q "^    warning: administration database 127.0.0.5:5432 down after 3 failed probes$" "$work/whole.log" &&
     grep -q "^    notice: restarting manager with S99MANAGER restart (administration database recovered)$" "$work/whole.log"'
check "the demo printed the watchdog's status line as it changed, the outage among it" \
    'grep -q "^    status: pass [0-9]*: manager running" "$work/whole.log" &&
     grep -q "^    status: pass [0-9]*: .*admin db 127.0.0.5:5432 down" "$work/whole.log"'
check "the demo printed the watchdog's metrics file, as written in its folder" \
    'passes=$(sed -n "s/^    varomgrmon_passes_total \([0-9]*\)$/\1/p" "$work/whole.log") &&
     [ "${passes:-0}" -gt 0 ] &&
     grep -q -x "varomgrmon_passes_total $passes" "$work/whole/metrics/varomgrmon.prom"'
check "the demo printed the job runner's metrics file of its whole hour" \
    'grep -q -x "    varotasks_last_run_exit_status 0" "$work/whole.log" &&
     grep -q -x "varotasks_last_run_exit_status 0" "$work/whole/metrics/varotasks.prom"'
check "the simulated hour went through all twelve slots" \
    '[ "$(grep -c "^    slot " "$work/whole.log")" -eq 12 ]'
check "the logs are kept where the demo says" \
    'grep -q "Logs and records are in $work/whole" "$work/whole.log" && ls "$work"/whole/log/varotasks.debug.* >/dev/null'
check "the watcher saw the demo's sandbox" '[ -s "$work/whole.ns" ]'
check "nothing is left behind after a whole run" 'nothing_left_behind whole'

# 2. Interrupted while the database is down.
run_demo interrupted
if wait_until 120 grep -s -q -- "Stopping PostgreSQL" "$work/interrupted.log"; then
    kill -INT -- -"$DEMO_PID"
fi
wait "$DEMO_PID"
status=$?
wait "$WATCH_PID"
check "Ctrl-C ends the demo (status 130)" '[ "$status" -eq 130 ]'
check "the interrupted demo says where its logs are" \
    'grep -q "Logs and records so far: $work/interrupted" "$work/interrupted.log"'
check "nothing is left behind after Ctrl-C" 'nothing_left_behind interrupted'

# 3. A package install that fails. dpkg-query, dpkg and apt-get are stand-ins
#    here (one package missing, apt failing after many lines), so nothing on
#    the machine changes.
fake=$work/fake-bin
mkdir -p "$fake"
printf '%s\n' '#!/bin/sh' 'for name; do :; done' '[ "$name" = cmake ] && exit 1' \
    'echo "install ok installed"' >"$fake/dpkg-query"
printf '%s\n' '#!/bin/sh' '[ "$1" = --print-foreign-architectures ] && echo i386' >"$fake/dpkg"
printf '%s\n' '#!/bin/sh' "seq 1 200 | sed 's/^/apt at work: line /'" \
    '[ "$1" = install ] && { echo "E: Unable to locate package cmake" >&2; exit 100; }' \
    'exit 0' >"$fake/apt-get"
chmod +x "$fake/dpkg-query" "$fake/dpkg" "$fake/apt-get"
PATH=$fake:$PATH DEMO_OUT=$work/install VARO_BIN_DIR=$bin_dir \
    "$project/scripts/demo.sh" </dev/null >"$work/install.log" 2>&1
# shellcheck disable=SC2034 # read by the check below, which evaluates its text
status=$?
check "a failed install ends the demo (status 1) before anything else runs" \
    '[ "$status" -eq 1 ] && ! grep -q "Starting varomgrmon" "$work/install.log"'
check "the install shows one line, the log's path and apt's last lines only" \
    'grep -q -x -F "==> Installing 1 missing package, first run only (apt'"'"'s output: $work/install/packages.log) ... failed" "$work/install.log" &&
     grep -q -x "    | E: Unable to locate package cmake" "$work/install.log" &&
     [ "$(grep -c "apt at work" "$work/install.log")" -lt 20 ] &&
     [ "$(grep -c "apt at work" "$work/install/packages.log")" -eq 400 ]'

if [ "$failures" -ne 0 ]; then
    echo "demo logs: $work" >&2
    exit 1
fi
rm -rf "$work"
