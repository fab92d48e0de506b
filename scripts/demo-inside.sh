# shellcheck shell=bash
# The demo inside its sandbox (sourced by the sandbox's first process, with
# the stand-in installation already at /opt/kelp/varo): the watchdog against
# a real PostgreSQL, its status line shown as it changes, then the job
# runner's simulated hour, and at the end the lines the watchdog wrote to the
# system log. Both programs see VARO_METRICS_DIR as demo.sh set it.
project=$PROJECT_ROOT
say() { printf '\n==> %s\n' "$*"; }

# Keep the installation's logs and the watchdog's output on the host, in
# $DEMO_OUT, so they outlive the sandbox.
mkdir -p "$DEMO_OUT/log" "$DEMO_OUT/watchdog" /opt/sandbox/watchdog
cp -a /opt/kelp/varo/log/. "$DEMO_OUT/log/"
mount --bind "$DEMO_OUT/log" /opt/kelp/varo/log
mount --bind "$DEMO_OUT/watchdog" /opt/sandbox/watchdog

source "$E2E_ROOT/lib/pg.sh"
WD_SPEED=${DEMO_WATCHDOG_SPEED:-4}
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/journal.sh"
# The sandbox's own /dev/log, so that the watchdog's journal is seen here and
# never reaches the host's system log.
journal_listen
# A service manager's stand-in on NOTIFY_SOCKET: it records the watchdog's
# keep-alives and STATUS= texts (in watchdog/notify.record).
notify_listen /opt/sandbox/notify.sock
# shellcheck disable=SC2034 # read by wd_launch (lib/watchdog.sh)
WD_ENV=(NOTIFY_SOCKET=/opt/sandbox/notify.sock)

# show_status_changes PID: prints the watchdog's STATUS= text each time it
# says something new, until the watchdog PID has ended and its last text is
# out. Every pass's text starts with its number ("pass 12: ..."), so a pass
# that changed nothing is not shown again.
show_status_changes() {
    local line text state last=
    tail -n +1 -s 0.2 --pid="$1" -F "$NOTIFY_RECORD" 2>/dev/null |
        while IFS= read -r line; do
            text=${line#* } # after the listener's time stamp
            [[ $text == STATUS=* ]] || continue
            text=${text#STATUS=}
            state=$text
            [[ $text =~ ^pass\ [0-9]+:\ (.*)$ ]] && state=${BASH_REMATCH[1]}
            [ "$state" = "$last" ] && continue
            last=$state
            printf '    status: %s\n' "$text"
        done
}

say "A sandbox installation at /opt/kelp/varo (private mount, pid and network"
echo "    namespaces): stand-in manager, control scripts and tools that record"
echo "    each call in log/standin.record."

say "Starting a real PostgreSQL as the administration database, 127.0.0.5:5432"
pg_init /opt/sandbox/pg || fail "initdb failed"
pg_start /opt/sandbox/pg 127.0.0.5 5432 || fail "PostgreSQL did not start"
echo "    odbc.ini names it (Servername=127.0.0.5, Port=5432); main.cf's"
echo "    ldapvela_server_host is the same host, so an outage switches the"
echo "    mail relay's recipient check off."
start_standin_daemon euqutil
euqutil_pid=$STANDIN_PID

say "Starting varomgrmon -debug (clock ${WD_SPEED}x: a 5-second pause lasts $((5000 / WD_SPEED)) ms)"
wd_launch demo -debug
echo "    the launching process ended with status $WD_LAUNCH_STATUS (it always does; the daemon lives on)"
echo "    \"| ...\" lines are its debug output; \"status: ...\" lines the status line it sends"
echo "    the service manager (NOTIFY_SOCKET), shown when it says something new."
tail -n +1 -F "$(wd_out demo)" 2>/dev/null | sed -u 's/^/    | /' &
tail_pid=$!
watchdog=$(wd_child_pid demo)
show_status_changes "$watchdog" &
status_pid=$!

wait_until 60 manager_running || fail "the manager was not started"
first=$(manager_pids)
sleep 0.5
say "The manager was not running, so the watchdog ran \"S99MANAGER start\": varomgr is pid $first"

say "Killing the manager (SIGKILL)"
kill -KILL "$first"
wait_until 60 manager_running "$first" || fail "the manager was not started again"
sleep 0.5
say "The watchdog found no manager at its next pass and started it again: pid $(manager_pids)"

say "Stopping PostgreSQL: the administration database outage"
pg_stop /opt/sandbox/pg
wait_record 1 "postctl.sh	disable rcpt_check" 120
sleep 0.5
say "At the third failing pass the database was taken as down and the recipient check"
echo "    switched off: \"/opt/kelp/varo/script/postctl.sh disable rcpt_check\" (once per outage)."
wait_passes demo 2 60

say "Starting PostgreSQL again: the recovery"
pg_start /opt/sandbox/pg 127.0.0.5 5432 || fail "PostgreSQL did not start again"
wait_record 1 "S99MANAGER	restart" 120
sleep 0.5
process_ended "$euqutil_pid" && state="killed" || state="still running (unexpected)"
say "The database answered again: euqutil $state by \"/usr/bin/killall euqutil\", hung"
echo "    processes restarted by \"/etc/init.d/rcVaro restart_others_hang\", and the"
echo "    manager by \"S99MANAGER restart\" (now pid $(manager_pids))."

say "Stopping the watchdog (SIGTERM)"
kill -TERM "$watchdog"
ended=$(wd_wait_exit demo "$watchdog" 60)
# Its last status texts first, so that they come before what follows.
wait_until 10 process_ended "$status_pid" || kill "$status_pid" 2>/dev/null
wait "$status_pid"
echo "    it ended with status $ended; its pid file is $([ -e /opt/kelp/varo/bin/varomgrmon.pid ] && echo "still there (unexpected)" || echo removed)"
kill "$tail_pid" 2>/dev/null
wait "$tail_pid" 2>/dev/null
/opt/kelp/varo/script/S99MANAGER stop
pg_stop /opt/sandbox/pg
cp /opt/sandbox/pg/server.log "$DEMO_OUT/postgresql.log" 2>/dev/null

say "Calls recorded by the stand-ins during the watchdog's part:"
cut -f 2- /opt/kelp/varo/log/standin.record | sed 's/\t/ /; s/^/    /'
mv /opt/kelp/varo/log/standin.record /opt/kelp/varo/log/watchdog.record
mv /opt/kelp/varo/log/standin.record.pids /opt/kelp/varo/log/watchdog.record.pids 2>/dev/null

bash "$project/scripts/demo-jobrunner.sh" /opt/kelp/varo
jobrunner_status=$?

say "The watchdog's journal during its part (system log, facility daemon, ident varomgrmon):"
journal_lines | sed 's/^/    /'
(exit $jobrunner_status)
