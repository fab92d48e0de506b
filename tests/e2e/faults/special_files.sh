# shellcheck shell=bash
# Shared part of the "special files" scenarios (sourced by
# test_special_files_watchdog.sh and test_special_files_runner.sh, one per
# program, so that each stays well within a scenario's time on a loaded
# machine).
#
# Fault row "special files": each input of the two programs in turn (the
# watchdog's two settings files together) is a
# FIFO, the zero device, a folder, a single line of 10 MiB or 4 MiB of zero
# bytes. No pass and no run may hang, memory must not grow with the input
# (the peak resident size, VmHWM, stays within 512 KiB of the same
# program's on normal files, measured first by the normal row, which always
# runs: inputs are read up to 1 MiB, so a reader that kept a whole line
# would grow by that much), an input that is not a regular file counts as one that
# cannot be opened (the settings' defaults are used), and nothing is lost: a
# manager killed with SIGKILL is started again, every prescribed job runs
# once.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=20
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/proc_readings.sh"
source "$E2E_ROOT/lib/special_kinds.sh"
source "$E2E_ROOT/lib/run_soundness.sh"
source "$E2E_ROOT/lib/preload.sh"

canary_plant
JR_TIMEOUT=40
odbc=$VARO_ROOT/config/odbc.ini
maincf=$VARO_ROOT/postfix/etc/postfix/main.cf
varoini=$VARO_ROOT/config/varo.ini
mgr_pid_file=$VARO_ROOT/bin/varomgr.pid
last_run=$VARO_ROOT/bin/CheckPreFilterAC_last.pid
day_log=$(jr_log 20240309)
hwm_slack_kb=512
# The runner's peak as it ends, even for a run too short to be looked at.
peak_shim=$(preload_build_shim "$E2E_ROOT/lib/peak_at_exit.c" peak_at_exit) ||
    fail "cannot build the peak shim"
export PEAK_AT_EXIT_RECORD=$FAULTS_WORK/runner.peak

restore_inputs() {
    local file
    for file in "$odbc" "$maincf" "$varoini" "$mgr_pid_file" "$JR_PIDFILE" "$last_run" "$day_log"; do
        special_clear "$file"
    done
    cp "$SANDBOX_TEMPLATE/varo/config/odbc.ini" "$odbc"
    cp "$SANDBOX_TEMPLATE/varo/postfix/etc/postfix/main.cf" "$maincf"
    cp "$SANDBOX_TEMPLATE/varo/config/varo.ini" "$varoini"
}

# Whatever a row left running (a hung program included) is ended by its pid.
faults_case_cleanup() {
    local pid dir
    [ -f "$FAULTS_WORK/wd.pid" ] && kill -KILL "$(cat "$FAULTS_WORK/wd.pid")" 2>/dev/null
    rm -f "$FAULTS_WORK/wd.pid"
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        case $(cat "$dir/comm" 2>/dev/null) in
        varomgr | varotasks | faketime) kill -KILL "$pid" 2>/dev/null ;;
        esac
    done
    restore_inputs
    logs_forget
}

# kind_is KIND PATH: PATH is still what special_make made of it.
kind_is() {
    case $1 in
    fifo) [ -p "$2" ] ;;
    devzero) [ -c "$2" ] ;;
    folder) [ -d "$2" ] ;;
    *) [ -f "$2" ] ;;
    esac
}

# hwm_within ROW PROGRAM KB: the peak is within the slack of the program's
# peak on normal files (kept by its normal row, which runs first); a missing
# reading fails.
hwm_within() {
    local base_file=$FAULTS_WORK/$2.hwm.base
    [[ $3 =~ ^[0-9]+$ ]] || fail "$1: no reading of the peak resident size"
    if [[ $1 == *-normal ]]; then
        echo "$3" >"$base_file"
        return 0
    fi
    [ -s "$base_file" ] || fail "$1: no peak of $2 on normal files to compare with"
    [ "$3" -le $(($(cat "$base_file") + hwm_slack_kb)) ] ||
        fail "$1: peak resident size ${3} kB, normal files $(cat "$base_file") kB (slack $hwm_slack_kb kB)"
}

# normal_row_first ROW COMMAND...: the row on normal files, run whatever
# FAULTS_ONLY selects, since every other row of its program compares with it.
normal_row_first() {
    FAULTS_ONLY='' faults_case "$@"
}

# --- the watchdog's settings (read once, before the first pass) ---------------

# settings_row ROW KIND: odbc.ini and main.cf are both KIND ("normal": the
# sandbox's). Each shows its defaults on its own: odbc.ini's as probes to the
# empty address and port 0, main.cf's as an empty LDAP host, which then
# equals that empty address, so the recipient check is switched off when the
# administration database is taken as down (the normal main.cf names another
# host: nothing is switched off).
settings_row() {
    local row=$1 kind=$2 pid out started hwm status
    restore_inputs
    if [ "$kind" = normal ]; then
        printf 'ldapvela_server_host = 127.0.0.6:389\n' >"$maincf"
    else
        special_make "$kind" "$odbc"
        special_make "$kind" "$maincf"
    fi
    call_record_mark
    started=$(faults_now_ms)
    wd_launch "$row" -debug
    pid=$(wd_child_pid "$row")
    echo "$pid" >"$FAULTS_WORK/wd.pid"
    out=$(wd_out "$row")
    wait_passes "$row" 4 60
    measured "$row" "time_to_4_passes_ms=$(($(faults_now_ms) - started))"
    if [ "$kind" != normal ]; then
        expect_eq "$row: probes not to the default address and port" "" \
            "$(grep '^connect to ' "$out" | grep -v -x 'connect to :0, returned -1')"
    fi
    expect_text "$row: recipient-check switches, kills and restarts" \
        "$([ "$kind" = normal ] || printf 'postctl.sh\tdisable rcpt_check')" "$(call_record_outage_actions)"
    canary_intact "$row"
    manager_returns "$row" "$row"
    hwm=$(proc_status_kb "$pid" VmHWM)
    measured "$row" "VmHWM_kB=$hwm" "VmRSS_kB=$(proc_status_kb "$pid" VmRSS)" \
        "fds=$(proc_fd_count "$pid")"
    hwm_within "$row" watchdog "$hwm"
    started=$(faults_now_ms)
    kill -TERM "$pid"
    status=$(wd_wait_exit "$row" "$pid" 30)
    measured "$row" "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$status"
    expect_eq "$row: status" 0 "$status"
}

# --- the manager's pid file (read on every pass) -----------------------------

# manager_pid_row ROW KIND: while a manager runs, its pid file becomes KIND;
# the watchdog goes on with its passes and takes the manager as not running
# (it runs "S99MANAGER start"); once the file is back to normal, a manager
# killed with SIGKILL is started again.
manager_pid_row() {
    local row=$1 kind=$2 pid hwm rss_before status started
    restore_inputs
    # 127.0.0.1 does not answer: taken as down, but never switches the
    # recipient check off; no recovery follows.
    printf '[VARO]\nServername=127.0.0.1\nPort=5432\n' >"$odbc"
    wd_launch "$row" -debug
    pid=$(wd_child_pid "$row")
    echo "$pid" >"$FAULTS_WORK/wd.pid"
    wait_until 20 manager_running || fail "$row: no manager"
    wait_passes "$row" 1 60
    rss_before=$(proc_status_kb "$pid" VmRSS)
    call_record_mark
    special_make "$kind" "$mgr_pid_file"
    started=$(faults_now_ms)
    wait_passes "$row" 3 60
    measured "$row" "time_to_3_passes_ms=$(($(faults_now_ms) - started))"
    [ "$(call_record_calls | grep -c -x 'S99MANAGER	start')" -ge 1 ] ||
        fail "$row: the manager was not taken as missing"
    special_clear "$mgr_pid_file"
    # Settled: a manager found running again before one is killed.
    wait_until 60 manager_running || fail "$row: no manager once the file is back"
    wait_passes "$row" 2 60
    faults_nothing_lost "$row" "$row"
    hwm=$(proc_status_kb "$pid" VmHWM)
    measured "$row" "VmHWM_kB=$hwm" "VmRSS_kB_before=$rss_before" \
        "VmRSS_kB_after=$(proc_status_kb "$pid" VmRSS)" "fds=$(proc_fd_count "$pid")"
    hwm_within "$row" watchdog "$hwm"
    kill -TERM "$pid"
    status=$(wd_wait_exit "$row" "$pid" 30)
    expect_eq "$row: status" 0 "$status"
}

# --- the job runner's inputs ------------------------------------------------------

# runner_row ROW INPUT KIND: one run with INPUT (varo.ini, the runner's pid
# file, the prefilter task's last-run file or the day's log) as KIND.
runner_row() {
    local row=$1 input=$2 kind=$3 path when=02:55 rate=$SOUNDNESS_JR_RATE expected hwm started
    local hour_calls=("S99CLEANEXPIRE	")
    jr_reset
    restore_inputs
    printf '[03/09 01:00:00]: [varotasks: main] Left (636)\n' >"$day_log"
    case $input in
    varo.ini) path=$varoini ;;
    pid-file) path=$JR_PIDFILE ;;
    last-run) path=$last_run when=04:07 ;;
    day-log) path=$day_log ;;
    esac
    [ "$kind" = normal ] || special_make "$kind" "$path"
    [ -f "$day_log" ] && logs_keep "$day_log"
    call_record_mark
    started=$(faults_now_ms)
    rm -f "$PEAK_AT_EXIT_RECORD"
    JR_WHEN="2024-03-09 $when:00"
    # shellcheck disable=SC2034 # read by jr_wait_end (lib/jobrunner.sh)
    JR_RUN_LIMIT=$JR_TIMEOUT
    jr_command_spec "@$JR_WHEN x$rate" "$peak_shim"
    preload_jr_launch
    [ -n "$JR_PID" ] && proc_hwm_watch "$JR_PID" "$FAULTS_WORK/runner.hwm"
    if [ "$input" = last-run ]; then
        # Only the hour jobs matter here: once the delayed task has been
        # through its guard and has run, the rest of the hour is cut short.
        wait_until 60 jr_recorded check_prefilter_PR.sh "" || fail "$row: the delayed task never ran"
        wait_until 30 jr_recorded S99TARNAGENT restart || fail "$row: no agent restart"
        launcher_gone() { ! varotasks_child_of "$JR_PID" >/dev/null; }
        wait_until 30 launcher_gone || fail "$row: the delayed launch never ended"
        kill -TERM "$JR_PID"
    fi
    jr_wait_end
    wait "$FAULTS_WATCHER" 2>/dev/null
    # The larger of the last reading while it ran and the one as it ended
    # (none when it was stopped by a signal).
    hwm=$(cat "$FAULTS_WORK/runner.hwm" 2>/dev/null
        awk -v w="$JR_WRAPPER" '$2 == w { print $3 }' "$PEAK_AT_EXIT_RECORD" 2>/dev/null)
    hwm=$(sort -n <<<"$hwm" | tail -n 1)
    rm -f "$FAULTS_WORK/runner.hwm"
    measured "$row" "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$JR_STATUS" \
        "VmHWM_kB=${hwm:-?}"
    hwm_within "$row" runner "$hwm"
    if [ "$input" = pid-file ] && ! special_is_regular_kind "$kind" && [ "$kind" != normal ]; then
        # A pid file that cannot be written ends the run before any job.
        expect_eq "$row: exit status" 255 "$JR_STATUS"
        jr_messages "$day_log" | grep -qE "^_writePID: Cannot write pid file, pid=[0-9]+, filename=$JR_PIDFILE \(134\)$" ||
            fail "$row: no message about the pid file"
        expect_eq "$row: calls" "" "$(call_record_calls)"
    elif [ "$input" != last-run ]; then
        expect_eq "$row: exit status" 0 "$JR_STATUS"
    fi
    if [ "$input" = last-run ]; then
        expect_eq "$row: delayed task runs" 1 "$(jr_record_count check_prefilter_PR.sh "")"
        expect_eq "$row: agent restarts" 1 "$(jr_record_count S99TARNAGENT restart)"
    elif [ "$JR_STATUS" = 0 ]; then
        call_record_jobs_exact "$row" "$(soundness_plain_run_calls "${when%:*}" "${when#*:}" "${hour_calls[@]}")"
    fi
    if [ "$input" = varo.ini ]; then
        expected=$(jr_settings_lines 23 1 5 0)
        if [ "$kind" != normal ] && ! special_is_regular_kind "$kind"; then
            expected=$(printf '%s\n' "$expected" |
                sed "2,\$s|^|get_ini_item: Cannot open file: $varoini (148)\n|")
        fi
        expect_text "$row: settings" "$expected" \
            "$(sed -n '/^-\{82\}$/,$p' "$day_log" | jr_messages - | head -n "$(wc -l <<<"$expected")")"
    fi
    if [ "$kind" != normal ] && ! special_is_regular_kind "$kind"; then
        kind_is "$kind" "$path" || fail "$row: the $kind was replaced"
    fi
    [ "$input" != last-run ] || ! special_is_regular_kind "$kind" ||
        grep -qx '[0-9]*' "$last_run" || fail "$row: the last-run file holds no pid"
    faults_nothing_lost "$row"
}

