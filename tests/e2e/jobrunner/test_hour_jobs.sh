# shellcheck shell=bash
# The hour jobs that depend on the hour, the minute and the day of the month:
# the IBE hour without its minute window, hour 0 on a third day and on another
# day, the manager restart hour inside and outside its first eight minutes.
# A fast clock keeps these runs short: only the order of launches and what was
# recorded matter here, so each run goes as fast as the window in which it must
# read its clock allows (jr_rate_within).
source "$E2E_ROOT/lib/jobrunner.sh"

folders="/opt/kelp/varo/UI/adminUI/ROOT/download/ /opt/kelp/varo/UI/adminUI/ROOT/Email/"

# hour_lines: the messages that "CALL-SITE SUFFIX" lines on standard input
# announce, under the current root.
hour_lines() {
    local site suffix
    while read -r site suffix; do
        case $site in
            '') ;;
            496) echo "main: Time to perform IBE Job (496)" ;;
            *) jr_exec_line "$suffix" "$site" ;;
        esac
    done
}

# hour_job_lines LOG: the messages between the settings and the first slot.
hour_job_lines() {
    jr_messages "$1" | sed -n '6,$p' | grep -vE "$(jr_sites_pattern $JR_SLOT_SITES 636)"
}

# hour_row NAME ROOT "YYYY-MM-DD hh:mm:ss" RATE FIRST_SLOT HOUR_JOBS [CALL...]:
# one run under ROOT at that time and speed-up. Its log opens with the
# settings, then exactly the HOUR_JOBS ("CALL-SITE SUFFIX" lines), then the
# jobs of FIRST_SLOT ("-": not checked), and ends with "Left". Each CALL is
# "+NAME|ARGS", a call the stand-ins must record, or "-NAME|ARGS", one they
# must not have recorded by the end of the run.
hour_row() { hour_row_checks "$@" || exit 1; }
# In a subshell of its own, so that the root and the record are the row's.
hour_row_checks() (
    local name=$1 root=$2 when=$3 rate=$4 first=$5 jobs=$6 log expected call what
    shift 6
    export VARO_HOME=$root
    # shellcheck disable=SC2034 # the row's files, read by the lib/jobrunner.sh helpers
    VARO_ROOT=$root JR_PIDFILE=$root/bin/varotasks.pid RECORD=$root/log/standin.record
    # shellcheck disable=SC2034 # run by jr_wait_end (lib/jobrunner.sh)
    JR_ON_END=jr_stop_manager
    jr_reset
    jr_run "$when" "$rate"
    expect_eq "$name: exit status" 0 "$JR_STATUS"
    log=$(jr_log "$(date -d "$when" +%Y%m%d)")
    expect_text "$name: hour jobs" "$(hour_lines <<<"$jobs")" "$(hour_job_lines "$log")"
    if [ "$first" != - ]; then
        expected=$(
            jr_settings_lines 23 1 5 0
            hour_lines <<<"$jobs"
            jr_slot_lines "$first" "$(date -d "$when" +%-H)"
        )
        expect_text "$name: first messages" "$expected" \
            "$(jr_messages "$log" | head -n "$(wc -l <<<"$expected")")"
    fi
    expect_eq "$name: last message" "main: Left (636)" "$(jr_messages "$log" | tail -n 1)"
    for call in "$@"; do
        what=${call:1}
        case $call in
            +*) wait_until "$JR_WAIT" jr_recorded "${what%%|*}" "${what#*|}" ||
                fail "$name: ${what%%|*} ${what#*|} not recorded" ;;
            -*) expect_eq "$name: calls of ${what%%|*} ${what#*|}" 0 \
                "$(jr_record_count "${what%%|*}" "${what#*|}")" ;;
        esac
    done
)

alt=/opt/alt/varo
mkdir -p /opt/alt && cp -a "$VARO_ROOT" "$alt"
rm -f "$alt"/log/*

# 04:08: past the minute window, so neither the prefilter task nor the agent
# restart, but the IBE message still comes. Its first slot has the jobs of
# slot 1 if it reads its clock before 04:14 (slot 2's jobs are the same). The
# run outlasts the longest delay of a shuffled task, so a prefilter task
# launched by mistake would have been recorded by its end.
hour_row "04:08" "$VARO_ROOT" "2024-03-09 04:08:00" "$(jr_rate_within 360)" 1 "496" \
    "-check_prefilter_PR.sh|" "-S99TARNAGENT|restart"
# Hour 0 on the 3rd: the log purge comes first; on the 4th there is none.
hour_row "00:58 on the 3rd" "$VARO_ROOT" "2024-03-03 00:58:00" "$(jr_rate_within 120)" - "\
349 /script/purge_log.sh &
370 /script/ibe_job_getter_script.sh &
401 /script/purge_pp.sh &
408 /script/release_java.sh &" "+release_java.sh|" "+purge_log.sh|"
hour_row "00:58 on the 4th" "$VARO_ROOT" "2024-03-04 00:58:00" "$(jr_rate_within 120)" - "\
370 /script/ibe_job_getter_script.sh &
401 /script/purge_pp.sh &
408 /script/release_java.sh &" "+ibe_job_getter_script.sh|" "-purge_log.sh|"
# 23:03 under another root: the manager restart, then the folder purge, whose
# script path follows the root while its two folders are fixed texts.
hour_row "23:03 under another root" "$alt" "2024-03-09 23:03:00" "$(jr_rate_within 300)" - "\
390 /script/S99MANAGER restart &
520 /script/purge_folder.sh $folders &" "+purge_folder.sh|$folders" "+S99MANAGER|restart"
# 23:08: past the minute window, neither job (a later reading of the clock
# only takes it further past).
hour_row "23:08" "$VARO_ROOT" "2024-03-09 23:08:00" 600 - "" \
    "-S99MANAGER|restart" "-purge_folder.sh|$folders"
