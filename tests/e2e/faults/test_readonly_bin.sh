# shellcheck shell=bash
# Fault row "read-only bin/": the folder that holds the programs and the pid
# files is a read-only bind mount. Both programs end as they do when their pid
# file cannot be written: the watchdog with status 255 before it starts
# anything, the job runner with "Cannot write pid file" and status 255 before
# any job. No file in bin/ is changed, truncated or created.
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/faults.sh"

bin=$VARO_ROOT/bin
canary_plant

# bin_state: every entry of bin/ with its type, size and, for files, checksum.
bin_state() {
    (cd "$bin" && find . -printf '%p %y %s %m\n' | sort && find . -type f -exec sha256sum {} + | sort)
}
read_only_bin() {
    mount --bind "$bin" "$bin" && mount -o remount,bind,ro "$bin" || fail "no read-only bind mount"
    touch "$bin/probe" 2>/dev/null && fail "bin/ still writable"
    return 0
}
faults_case_cleanup() {
    while umount "$bin" 2>/dev/null; do :; done
}

# watchdog_row ROW: a watchdog started on the read-only folder ends with 255
# and starts nothing.
watchdog_row() {
    local row=$1 before pid status started
    read_only_bin
    before=$(bin_state)
    call_record_mark
    started=$(faults_now_ms)
    wd_launch "$row" -debug
    expect_eq "$row: status of the launching process" 1 "$WD_LAUNCH_STATUS"
    pid=$(wd_child_pid "$row")
    status=$(wd_wait_exit "$row" "$pid" 20)
    measured "$row" "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$status"
    expect_eq "$row: status of the watchdog" 255 "$status"
    expect_text "$row: bin/ afterwards" "$before" "$(bin_state)"
    expect_eq "$row: calls" "" "$(call_record_calls)"
    expect_eq "$row: passes" 0 "$(wd_passes "$row")"
    canary_intact "$row"
}

# runner_row ROW OLD_PID_TEXT: a run on the read-only folder (with a pid file
# holding OLD_PID_TEXT, or none when empty) logs that it cannot write its pid
# file and ends with 255 before any job.
runner_row() {
    local row=$1 old=$2 before started log expected
    jr_reset
    [ -z "$old" ] || printf '%s' "$old" >"$JR_PIDFILE"
    log=$(jr_log 20240309)
    printf '[03/09 01:00:00]: [varotasks: main] Left (636)\n' >"$log"
    logs_keep "$log"
    read_only_bin
    before=$(bin_state)
    call_record_mark
    started=$(faults_now_ms)
    jr_run "2024-03-09 02:45:00" 600
    measured "$row" "time_to_exit_ms=$(($(faults_now_ms) - started))" "status=$JR_STATUS"
    expect_eq "$row: exit status" 255 "$JR_STATUS"
    expect_text "$row: bin/ afterwards" "$before" "$(bin_state)"
    expect_eq "$row: calls" "" "$(call_record_calls)"
    expected=$(
        jr_settings_lines 23 1 5 0
        if [ -n "$old" ]; then
            echo "main: The old pid file '$JR_PIDFILE' exists (274)"
            echo "main: The old process '$old' is already stopped (307)"
        fi
    )
    expect_text "$row: messages before the pid file" "$expected" \
        "$(sed -n '/^-\{82\}$/,$p' "$log" | jr_messages - | grep -v '(134)$')"
    sed -n '/^-\{82\}$/,$p' "$log" | jr_messages - |
        grep -qE "^_writePID: Cannot write pid file, pid=[0-9]+, filename=$JR_PIDFILE \(134\)$" ||
        fail "$row: no message about the pid file"
    faults_nothing_lost "$row"
    logs_forget
}

faults_case watchdog-no-pid-file watchdog_row watchdog-no-pid-file
printf '99999\0' >"$bin/varomgrmon.pid"
faults_case watchdog-stale-pid-file watchdog_row watchdog-stale-pid-file
rm -f "$bin/varomgrmon.pid"
faults_case runner-no-pid-file runner_row runner-no-pid-file ""
faults_case runner-stale-pid-file runner_row runner-stale-pid-file 424242
faults_finish
