# The hour jobs that depend on the hour, the minute and the day of the month:
# the IBE hour without its minute window, hour 0 on a third day and on another
# day, the manager restart hour inside and outside its first eight minutes.
# A fast clock keeps these runs short: only the order of launches and what was
# recorded matter here, so each run goes as fast as the window in which it must
# read its clock allows (jr_rate_within).
source "$E2E_ROOT/jobrunner/lib.sh"

# jr_hour_job_lines LOG: the messages between the settings and the first slot.
jr_hour_job_lines() {
    jr_messages "$1" | sed -n '6,$p' | grep -vE '\((545|553|561|570|580|590|596|606|636)\)$'
}

# 04:08: past the minute window, so neither the prefilter task nor the agent
# restart, but the IBE message still comes. Its first slot has the jobs of
# slot 1 if it reads its clock before 04:14 (slot 2's jobs are the same).
jr_reset
jr_run "2024-03-09 04:08:00" "$(jr_rate_within 360)"
expect_eq "exit status at 04:08" 0 "$JR_STATUS"
expect_text "hour jobs at 04:08" "main: Time to perform IBE Job (496)" \
    "$(jr_hour_job_lines "$(jr_log 20240309)")"
expected=$(
    jr_settings_lines 23 1 5 0
    echo "main: Time to perform IBE Job (496)"
    jr_slot_lines 1 4
)
expect_text "first log messages at 04:08" "$expected" \
    "$(jr_messages "$(jr_log 20240309)" | head -n "$(wc -l <<<"$expected")")"
jr_messages "$(jr_log 20240309)" | tail -n 1 | grep -qxF "main: Left (636)" || fail "no Left at 04:08"
# The run outlasts the longest delay of a shuffled task, so a prefilter task
# launched by mistake would have been recorded by now.
expect_eq "prefilter task runs" 0 "$(jr_record_count check_prefilter_PR.sh "")"
expect_eq "agent restarts" 0 "$(jr_record_count S99TARNAGENT restart)"
[ ! -e "$VARO/bin/CheckPreFilterAC_last.pid" ] || fail "prefilter task launched at 04:08"

# Hour 0 on the 3rd: the log purge comes first; on the 4th there is none.
jr_reset
jr_run "2024-03-03 00:58:00" "$(jr_rate_within 120)"
expect_eq "exit status on the 3rd" 0 "$JR_STATUS"
expected=$(
    jr_exec_line "/script/purge_log.sh &" 349
    jr_exec_line "/script/ibe_job_getter_script.sh &" 370
    jr_exec_line "/script/purge_pp.sh &" 401
    jr_exec_line "/script/release_java.sh &" 408
)
expect_text "hour jobs at 00:58 on the 3rd" "$expected" "$(jr_hour_job_lines "$(jr_log 20240303)")"
wait_until "$JR_WAIT" jr_recorded release_java.sh "" || fail "release_java.sh not recorded"
wait_until "$JR_WAIT" jr_recorded purge_log.sh "" || fail "purge_log.sh not recorded"

jr_reset
jr_run "2024-03-04 00:58:00" "$(jr_rate_within 120)"
expect_eq "exit status on the 4th" 0 "$JR_STATUS"
expected=$(
    jr_exec_line "/script/ibe_job_getter_script.sh &" 370
    jr_exec_line "/script/purge_pp.sh &" 401
    jr_exec_line "/script/release_java.sh &" 408
)
expect_text "hour jobs at 00:58 on the 4th" "$expected" "$(jr_hour_job_lines "$(jr_log 20240304)")"
wait_until "$JR_WAIT" jr_recorded ibe_job_getter_script.sh "" ||
    fail "ibe_job_getter_script.sh not recorded"
expect_eq "log purges on the 4th" 0 "$(jr_record_count purge_log.sh "")"

# 23:03 under another root: the manager restart, then the folder purge, whose
# script path follows the root while its two folders are fixed texts.
jr_reset
alt=/opt/alt/varo
mkdir -p /opt/alt && cp -a "$VARO" "$alt"
rm -f "$alt"/log/*
# The manager that the restart started lives on; stop it once the run is over.
jr_stop_manager() {
    local pid
    pid=$(cat "$alt/bin/varomgr.pid" 2>/dev/null)
    [ -z "$pid" ] || kill "$pid"
}
(
    export VARO_HOME=$alt
    JR_ON_END=jr_stop_manager
    jr_run "2024-03-09 23:03:00" "$(jr_rate_within 300)"
    expect_eq "exit status at 23:03" 0 "$JR_STATUS"
) || exit 1
folders="/opt/kelp/varo/UI/adminUI/ROOT/download/ /opt/kelp/varo/UI/adminUI/ROOT/Email/"
alt_log=$alt/log/varotasks.debug.20240309.0001
expected=$(
    printf 'main: execute command: %s/script/S99MANAGER restart & (390)\n' "$alt"
    printf 'main: execute command: %s/script/purge_folder.sh %s & (520)\n' "$alt" "$folders"
)
expect_text "hour jobs at 23:03" "$expected" "$(jr_hour_job_lines "$alt_log")"
JR_RECORD=$alt/log/standin.record
wait_until "$JR_WAIT" jr_recorded purge_folder.sh "$folders" ||
    fail "purge_folder.sh not recorded with its folders"
wait_until "$JR_WAIT" jr_recorded S99MANAGER restart || fail "S99MANAGER restart not recorded"
JR_RECORD=$VARO/log/standin.record

# 23:08: past the minute window, neither job (a later reading of the clock
# only takes it further past).
jr_reset
jr_run "2024-03-09 23:08:00" 600
expect_eq "exit status at 23:08" 0 "$JR_STATUS"
expect_text "hour jobs at 23:08" "" "$(jr_hour_job_lines "$(jr_log 20240309)")"
expect_eq "manager restarts at 23:08" 0 "$(jr_record_count S99MANAGER restart)"
expect_eq "folder purges at 23:08" 0 "$(jr_record_count purge_folder.sh "$folders")"
