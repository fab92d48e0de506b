# shellcheck shell=bash
# Fault row "full disk": small tmpfs mounts over log/ and bin/, filled to the
# last byte. The job runner still runs every job of its hour (only its log
# lines are lost, the lines the day's log held stay), and the watchdog keeps
# supervising: a manager killed with SIGKILL is started again, nothing is
# switched, killed or restarted that the outage of nothing calls for. The
# stand-ins record outside the full folders.
export STANDIN_RECORD=/opt/sandbox/standin.record
source "$E2E_ROOT/lib/watchdog.sh"
# shellcheck disable=SC2034 # read by the record helpers (lib/call_record.sh, lib/jobrunner.sh)
RECORD=$STANDIN_RECORD
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/proc_readings.sh"
source "$E2E_ROOT/lib/run_soundness.sh"

row=full-disk
canary_plant
# shellcheck disable=SC2034 # read by jr_start and jr_wait_end (lib/jobrunner.sh)
JR_TIMEOUT=120

# small_tmpfs DIR: a tmpfs just larger than DIR's content takes its place.
small_tmpfs() {
    local keep=$FAULTS_WORK/keep${1//\//_} size
    mkdir -p "$keep"
    cp -a "$1/." "$keep/"
    size=$(($(du -sk "$keep" | cut -f1) + 256))
    mount -t tmpfs -o "size=${size}k,mode=0755" full-disk "$1" || fail "no tmpfs over $1"
    cp -a "$keep/." "$1/"
}
# fill DIR: writes zeros into DIR until the file system is full.
fill() {
    dd if=/dev/zero of="$1/.fill" bs=4k status=none 2>/dev/null
    [ "$(df --output=avail -k "$1" | tail -n 1 | tr -d ' ')" = 0 ] || fail "$1 is not full"
}

small_tmpfs "$VARO_ROOT/log"
small_tmpfs "$VARO_ROOT/bin"
# The administration database (127.0.0.1, which never switches the recipient
# check off) does not answer: taken as down, no recovery follows.
printf '[VARO]\nServername=127.0.0.1\nPort=5432\n' >"$VARO_ROOT/config/odbc.ini"
wd_launch disk -debug
pid=$(wd_child_pid disk)
wait_until 30 manager_running || fail "no manager"
wait_passes disk 2 60

# A first run writes the day's log while there is room.
jr_reset
jr_run "2024-03-09 01:55:00" "$SOUNDNESS_JR_RATE"
expect_eq "status of the run with room" 0 "$JR_STATUS"
log=$(jr_log 20240309)
logs_keep "$log"
rss_before=$(proc_status_kb "$pid" VmRSS)

fill "$VARO_ROOT/log"
fill "$VARO_ROOT/bin"
call_record_mark
passes=$(wd_passes disk)
started=$(faults_now_ms)
jr_run "2024-03-09 02:55:00" "$SOUNDNESS_JR_RATE"
measured "$row" "runner_time_to_exit_ms=$(($(faults_now_ms) - started))" "runner_status=$JR_STATUS" \
    "log_bytes_before=$(stat -c %s "$FAULTS_WORK/snapshots/$(echo "$log" | tr / _)")" \
    "log_bytes_after=$(stat -c %s "$log")"
expect_eq "status of the run on a full disk" 0 "$JR_STATUS"
call_record_jobs_exact "$row" "$(soundness_plain_run_calls 2 55 "S99CLEANEXPIRE	")"
[ ! -e "$JR_PIDFILE" ] || [ ! -s "$JR_PIDFILE" ] || fail "pid file of the run left behind"
faults_nothing_lost "$row" disk
measured "$row" "watchdog_passes_while_full=$(($(wd_passes disk) - passes))" \
    "VmRSS_kB_before=$rss_before" "VmRSS_kB_after=$(proc_status_kb "$pid" VmRSS)"

started=$(faults_now_ms)
kill -TERM "$pid"
status=$(wd_wait_exit disk "$pid" 30)
measured "$row" "watchdog_time_to_exit_ms=$(($(faults_now_ms) - started))" "watchdog_status=$status"
expect_eq "watchdog status" 0 "$status"
[ ! -e "$VARO_ROOT/bin/varomgrmon.pid" ] || fail "watchdog pid file left"
# shellcheck disable=SC2046 # split on purpose: one argument a pid
kill -TERM $(manager_pids) 2>/dev/null
echo ok
