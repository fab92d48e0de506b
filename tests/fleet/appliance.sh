# shellcheck shell=bash
# One appliance of the fleet (run_fleet.sh), sourced inside a sandbox of its
# own (sandbox_enter: mount, pid, network and IPC namespaces): the stand-in
# installation; its administration database, a real PostgreSQL on 127.0.0.5,
# which is also the relay's LDAP host; a listener on its /dev/log; the real
# watchdog on the real clock (the monitoring compares the times it writes
# with the host's); and the real job runner, started by a cron of the
# appliance's own at the top of every hour and once at the start (the run
# this hour's cron would have started).
#
# Arguments: NAME ROLE FOLDER [links]. FOLDER lies on the host and is seen
# here too: metrics/ is VARO_METRICS_DIR, where the appliance's node exporter
# (on the host) reads; pg/ holds its databases; ctl/ carries the fleet's
# commands. A file ctl/cmd.N holding one word is carried out in order and
# answered in ctl/done.N: "ok EPOCH" (for "fault", EPOCH is when the fault
# took effect) or "fail REASON". ctl/ready says the appliance is up.
#
#   fault           plants the role's fault
#   mend            mends it, as an operator would
#   daily_restart   the manager's daily restart (S99MANAGER restart)
#   check           the role's checks and, with "links", that no planted
#                   link was followed
#   end             ends the appliance (and with it everything it started)
#
# "links": symbolic links to a canary file are planted in the metrics folder
# before either program writes there, at both metrics files' names and at
# fixed names a writer might take for its temporary file.
name=$1
role=$2
folder=$3
links=${4:-}

# The sandbox's helpers build these two at first use; the fleet has built
# them once for every appliance.
mkdir -p /opt/sandbox/watchdog
cp "$FLEET_TOOLS/subreaper" "$FLEET_TOOLS/journal_listener" /opt/sandbox/watchdog/
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/journal.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/faults.sh"

# shellcheck disable=SC2034 # read by wd_launch
WD_REAL_CLOCK=1
export VARO_METRICS_DIR=$folder/metrics
ctl=$folder/ctl
wd_metrics=$VARO_METRICS_DIR/varomgrmon.prom
jr_metrics=$VARO_METRICS_DIR/varotasks.prom
admindb=$folder/pg/admindb
# Names beside a metrics file that a writer might take for its temporary
# file; links planted there must stay as they are.
temporary_names=(.varomgrmon.prom.tmp varomgrmon.prom.tmp .varotasks.prom.tmp varotasks.prom.tmp)

say() { printf '%s %s: %s\n' "$(date +%T)" "$name" "$*"; }

# ---- the watchdog ----

wd_runs=0
# watchdog_start: a watchdog that has written its metrics file; sets WD_PID.
watchdog_start() {
    local mark=$WD_WORK/start.mark
    touch "$mark"
    wd_runs=$((wd_runs + 1))
    wd_launch "wd$wd_runs"
    expect_eq "watchdog launch status" 1 "$WD_LAUNCH_STATUS"
    wait_until 20 watchdog_pid_known || fail "no watchdog named in its pid file"
    WD_PID=$(watchdog_pid)
    wait_until 30 metrics_written_since "$mark" || fail "watchdog $WD_PID wrote no metrics file"
}

# watchdog_pid: the live watchdog named in its pid file, or nothing.
watchdog_pid() {
    local pid
    pid=$(head -c 32 "$VARO_ROOT/bin/varomgrmon.pid" 2>/dev/null | tr -cd '0-9')
    [ -n "$pid" ] && process_running "$pid" &&
        [ "$(readlink "/proc/$pid/exe")" = "$WD_BIN" ] && echo "$pid"
}
watchdog_pid_known() { [ -n "$(watchdog_pid)" ]; }

metrics_written_since() {
    [ -f "$wd_metrics" ] && [ ! -L "$wd_metrics" ] && [ "$wd_metrics" -nt "$1" ]
}

# watchdog_stop: SIGTERM; the watchdog ends with status 0.
watchdog_stop() {
    kill -TERM "$WD_PID"
    expect_eq "watchdog exit status" 0 "$(wd_wait_exit "wd$wd_runs" "$WD_PID" 30)"
}

# admindb_failing: the administration database's failing passes, as the
# watchdog's metrics file shows them now.
admindb_failing() {
    sed -n 's/^varomgrmon_database_failing_passes{\(.*,\)\{0,1\}role="administration"[,}].* \([0-9]*\)$/\2/p' \
        "$wd_metrics" 2>/dev/null | head -n 1
}
admindb_failing_at_least() { [ "$(admindb_failing)" -ge "$1" ] 2>/dev/null; }

# admindb_outage: stops the administration database until the watchdog has
# taken it as down (three failing passes), and then for at least SECONDS in
# all; then starts it again.
admindb_outage() {
    local began=$SECONDS
    pg_stop "$admindb" || fail "administration database did not stop"
    wait_until 90 admindb_failing_at_least 3 || fail "watchdog did not take the database as down"
    wait_until $(($1 + 10)) elapsed_since "$began" "$1"
    pg_start "$admindb" 127.0.0.5 || fail "administration database did not start again"
}
elapsed_since() { ((SECONDS - $1 >= $2)); }

# ---- the job runner and its cron ----

# run_start: a run as cron starts it, not a child of whoever asked.
run_start() {
    ("$JR_BIN" </dev/null >/dev/null 2>&1 &)
}

# cron_loop: a run at the top of every hour, for ever.
cron_loop() {
    local now
    while :; do
        now=$(date +%s)
        sleep $((3600 - now % 3600))
        run_start
    done
}
cron_start() {
    cron_loop &
    CRON_PID=$!
}
cron_stop() {
    [ -n "${CRON_PID:-}" ] && kill_tree "$CRON_PID" && wait "$CRON_PID" 2>/dev/null
    CRON_PID=
}

# run_pid: the run under way, from its pid file, or nothing.
run_pid() {
    local pid
    [ -f "$JR_PIDFILE" ] || return 0
    pid=$(head -c 32 "$JR_PIDFILE" | tr -cd '0-9')
    [ -n "$pid" ] && process_running "$pid" &&
        [ "$(readlink "/proc/$pid/exe")" = "$JR_BIN" ] && echo "$pid"
}
# run_stop: the run under way ends (SIGTERM, as a newer run would send).
run_stop() {
    local pid
    pid=$(run_pid)
    [ -n "$pid" ] || return 0
    kill -TERM "$pid"
    wait_until 20 process_ended "$pid" || fail "run $pid did not end on SIGTERM"
}
# run_started_since EPOCH: the metrics file is a run's that started then or
# later (late in the hour a run may end as soon as it started).
run_started_since() {
    local start
    start=$(sed -n 's/^varotasks_last_run_start_timestamp_seconds \([0-9]*\)$/\1/p' "$jr_metrics")
    [ "${start:-0}" -ge "$1" ]
}
# run_start_now: a run now, as the mend of cron; waits for its metrics.
run_start_now() {
    local now
    now=$(date +%s)
    cron_start
    run_start
    wait_until 30 run_started_since "$now" || fail "no new run's metrics after the mend"
}

# ---- planted links ----

plant_links() {
    local file
    canary_plant
    for file in varomgrmon.prom varotasks.prom "${temporary_names[@]}"; do
        ln -s "$CANARY_FILE" "$VARO_METRICS_DIR/$file" || fail "cannot plant $file"
    done
}

links_check() {
    local file
    canary_intact "$name"
    for file in "${temporary_names[@]}"; do
        [ -L "$VARO_METRICS_DIR/$file" ] && [ "$(readlink "$VARO_METRICS_DIR/$file")" = "$CANARY_FILE" ] ||
            fail "the link at $file was replaced or removed"
    done
    for file in varomgrmon.prom varotasks.prom; do
        [ -f "$VARO_METRICS_DIR/$file" ] && [ ! -L "$VARO_METRICS_DIR/$file" ] ||
            fail "$file is not a regular file"
    done
}

# ---- roles: setup_ROLE, fault_ROLE, mend_ROLE, check_ROLE ----
# A role that needs none of them has no function; FAULT_AT is when the fault
# took effect (the moment fault_ROLE returns, unless it says otherwise).

# The manager dies soon after each start: every manager seen running is
# killed the second time it is seen, a second or two after it started.
crash_loop() {
    declare -A seen=()
    local pid
    while :; do
        for pid in $(manager_pids); do
            if [ -n "${seen[$pid]:-}" ]; then
                kill -KILL "$pid" 2>/dev/null
            fi
            seen[$pid]=1
        done
        sleep 1
    done
}
fault_crashloop() {
    crash_loop &
    KILLER_PID=$!
}
mend_crashloop() {
    kill_tree "$KILLER_PID"
    wait "$KILLER_PID" 2>/dev/null
    wait_until 30 manager_running || fail "manager not started again"
}

# The administration database, on the LDAP host, stops answering.
fault_admindb() { pg_stop "$admindb" || fail "administration database did not stop"; }
# The database back; the recipient check switched on again and the
# watchdog restarted, as its alert says to.
mend_admindb() {
    pg_start "$admindb" 127.0.0.5 || fail "administration database did not start again"
    wait_until 60 admindb_back || fail "the watchdog does not see the database back"
    "$VARO_ROOT/script/postctl.sh" enable rcpt_check
    watchdog_stop
    watchdog_start
}
admindb_back() { [ "$(admindb_failing)" = 0 ]; }

# A quarantine database (on a second host, with a connection held to it)
# falls silent: its link is cut, so probes time out.
setup_quarantine() { pg_admin_and_quarantine "$folder/pg"; }
fault_quarantine() { peer_cut; }
mend_quarantine() { peer_restore; }

# The watchdog stopped by SIGSTOP, in its pause between passes.
fault_sigstop() { freeze_in_pause "$WD_PID"; }
mend_sigstop() { kill -CONT "$WD_PID"; }

# The watchdog stopped cleanly (SIGTERM), and later started again.
fault_sigterm() {
    FAULT_AT=$(date +%s)
    watchdog_stop
}
mend_sigterm() { watchdog_start; }

# A control script hangs: after a short outage of the administration
# database (not the LDAP host here), the recovery's rcVaro
# restart_others_hang never ends, and the watchdog waits for it up to its
# bound. The fault takes effect when the database answers again.
setup_hung() { set_ldap_host 127.0.0.9; }
fault_hung() {
    touch "$VARO_ROOT/config/rcVaro.hang.restart_others_hang"
    admindb_outage 0
}
mend_hung() {
    local pid
    rm -f "$VARO_ROOT/config/rcVaro.hang.restart_others_hang"
    for pid in $(awk -F'\t' '$2 == "rcVaro" {print $3}' "$RECORD.pids"); do
        process_running "$pid" && kill -TERM "$pid"
    done
    return 0
}

# A maintenance run fails: the run under way is stopped and the next one
# cannot write its pid file (a folder lies at its name), so it ends with
# status 255 at once.
fault_runfail() {
    cron_stop
    run_stop
    rm -f "$JR_PIDFILE"
    mkdir "$JR_PIDFILE"
    "$JR_BIN" </dev/null >/dev/null 2>&1
    expect_eq "failed run's exit status" 255 "$?"
    grep -q '^varotasks_last_run_exit_status 255$' "$jr_metrics" ||
        fail "the failed run's metrics do not show its status"
}
mend_runfail() {
    rmdir "$JR_PIDFILE"
    run_start_now
}

# Cron stopped hours ago: the last run's file is from a run in the last
# minute of the hour four hours before this one, some three to four hours
# ago (run on a clock set back to then), and no run follows.
fault_nocron() {
    local past now
    cron_stop
    run_stop
    now=$(date +%s)
    past=$(date -u -d "@$((now - now % 3600 - 4 * 3600))" '+%F %H:59:00')
    jr_command "$past" 60
    "${JR_CMD[@]}" </dev/null >/dev/null 2>&1 || fail "the past run failed"
    # The file's own time: when that run ended, at the top of its hour.
    touch -d "@$(($(date -u -d "$past" +%s) + 60))" "$jr_metrics"
}
mend_nocron() { run_start_now; }

# A long but healthy recovery: a database outage shorter than the down
# alert's wait, then a manager restart that takes three minutes.
setup_slow() {
    set_ldap_host 127.0.0.9
    echo 180 >"$VARO_ROOT/config/S99MANAGER.delay.restart"
}
fault_slow() { admindb_outage 40; }
check_slow() {
    expect_eq "manager restarts" 1 "$(record_count "S99MANAGER	restart")"
    manager_running || fail "no manager after the slow restart"
}

# The metrics folder, a small file system of its own, fills up.
fault_fullfs() {
    dd if=/dev/zero of="$VARO_METRICS_DIR/.fill" bs=4k status=none 2>/dev/null
    [ "$(df --output=avail -k "$VARO_METRICS_DIR" | tail -n 1 | tr -d ' ')" = 0 ] ||
        fail "the metrics folder is not full"
}
mend_fullfs() { rm -f "$VARO_METRICS_DIR/.fill"; }
check_fullfs() {
    local skipped
    skipped=$(sed -n 's/^varomgrmon_metrics_writes_skipped_total \([0-9]*\)$/\1/p' "$wd_metrics")
    [ "${skipped:-0}" -gt 0 ] || fail "no skipped write counted"
}

# set_ldap_host ADDRESS: the relay's LDAP host is another host than the
# administration database's, so its outage leaves the recipient check on.
set_ldap_host() {
    sed -i "s/^ldapvela_server_host = .*/ldapvela_server_host = $1:389/" \
        "$VARO_ROOT/postfix/etc/postfix/main.cf"
}

# ---- commands ----

has() { declare -F "$1" >/dev/null; }

# carry_out WORD: one command, in this shell (it may start or stop what
# later commands act on); its answer in ANSWER.
carry_out() {
    FAULT_AT=
    case $1 in
    fault)
        ! has "fault_$role" || "fault_$role"
        ANSWER="ok ${FAULT_AT:-$(date +%s)}"
        ;;
    mend)
        ! has "mend_$role" || "mend_$role"
        ANSWER="ok $(date +%s)"
        ;;
    daily_restart)
        "$VARO_ROOT/script/S99MANAGER" restart
        ANSWER="ok $(date +%s)"
        ;;
    check)
        # In a subshell: a failing check answers, the appliance goes on.
        if (
            ! has "check_$role" || "check_$role"
            [ -z "$links" ] || links_check
        ); then
            ANSWER="ok $(date +%s)"
        else
            ANSWER="fail checks of $name ($role), see its log"
        fi
        ;;
    *) ANSWER="fail unknown command $1" ;;
    esac
}

# command_loop: the commands in the order of their numbers, until "end".
command_loop() {
    local number=1 file word
    while :; do
        file=$ctl/cmd.$number
        if [ ! -f "$file" ]; then
            sleep 0.2
            continue
        fi
        word=$(cat "$file")
        rm -f "$file"
        [ "$word" = end ] && return 0
        say "$word"
        carry_out "$word"
        say "$word: $ANSWER"
        echo "$ANSWER" >"$ctl/done.$number.tmp"
        mv "$ctl/done.$number.tmp" "$ctl/done.$number"
        number=$((number + 1))
    done
}

# ---- the appliance's start ----

export TZ=UTC
journal_listen
if has "setup_$role"; then
    "setup_$role"
fi
if [ ! -d "$admindb" ]; then
    pg_clone "$FLEET_PG_TEMPLATE" "$admindb"
    pg_start "$admindb" 127.0.0.5 || fail "administration database did not start"
fi
[ -z "$links" ] || plant_links
watchdog_start
wait_until 30 manager_running || fail "the watchdog started no manager"
cron_start
run_start
wait_until 30 sh -c '[ -f "$1" ] && [ ! -L "$1" ]' _ "$jr_metrics" || fail "the first run wrote no metrics"
say "up: watchdog $WD_PID, manager $(manager_pids | tr '\n' ' ')"
touch "$ctl/ready"
command_loop
# What the appliance kept inside, for whoever reads the fleet's logs.
mkdir -p "$FLEET_LOGS/$name"
cp -p "$RECORD" "$RECORD.pids" "$JOURNAL_RECORD" "$FLEET_LOGS/$name/" 2>/dev/null
for database in "$folder"/pg/*/; do
    database=${database%/}
    cp -p "$database/server.log" "$FLEET_LOGS/$name/${database##*/}.log" 2>/dev/null
done
cp -rP "$VARO_METRICS_DIR" "$FLEET_LOGS/$name/metrics"
say "ends"
