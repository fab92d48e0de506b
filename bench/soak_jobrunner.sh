# Soak of the job runner: HOURS hourly runs (the argument, 168 unless given:
# a week), each started at the top of its hour as the host's scheduler starts
# it, one after another, from SOAK_START (Thursday 2024-02-29 00:00 unless
# set: a leap day, a change of month, a Sunday with the feedback task, days
# 3 and 6 with the log purge) on a clock JR_RATE times real time (600 unless
# set: an hour in about six seconds).
#
# Checked (the script ends with status 1 otherwise): every run ends with
# status 0 and removes its pid file; the logs hold one "Enter" and one "Left"
# per run; and the stand-ins' record holds, for every hour, the hour
# jobs and the jobs of all twelve slots that the schedule gives that hour,
# each exactly once, and nothing else. An hour in which the runner skipped
# slots because their jobs took too long in real time (the machine was busy)
# is run again at half the speed, down to x75, and counted; the next hour
# starts at twice the speed that worked, up to the one asked for.
# Run: bench/run.sh BIN_DIR soak_jobrunner.sh [HOURS]
#
# The runs happen in a session of their own that goes ahead of other work on
# the machine (bench/lib/priority.sh): a slot is half a second of real time.
if [ -z "${SOAK_SESSION:-}" ]; then
    SOAK_SESSION=1 setsid -w bash -c 'source "$1/lib/sandbox.sh"; source "$2" "${@:3}"' _ \
        "$E2E_ROOT" "${BASH_SOURCE[0]}" "$@"
    exit
fi
source "$PROJECT_ROOT/bench/lib/priority.sh"
soak_ahead "$BASHPID"
source "$E2E_ROOT/jobrunner/lib.sh"
hours=${1:-168}
start=${SOAK_START:-2024-02-29 00:00}
rate=${JR_RATE:-600}

# soak_hour_jobs DAY WEEKDAY HOUR: the calls ("name<TAB>args") of a run at
# minute 0 of HOUR with the sandbox's settings (manager restart at 23, the
# feedback task at 5 on Sundays).
soak_hour_jobs() {
    local day=$1 wday=$2 hour=$3
    [ $((10#$day % 3)) -eq 0 ] && [ "$hour" -eq 0 ] && printf 'purge_log.sh\t\n'
    [ "$wday" -eq 0 ] && [ "$hour" -eq 5 ] && printf 'bif_connect_feedback.sh\t\n'
    case $hour in
    0) printf '%s\t\n' ibe_job_getter_script.sh purge_pp.sh release_java.sh ;;
    1) printf 'S99CLEANEUQ\t\n' ;;
    2) printf 'S99CLEANEXPIRE\t\ndb_maintain.sh\tanalyze\n' ;;
    3) printf 'ibe_job_doer_script.sh\t\ndb_maintain.sh\tvacuum\n' ;;
    4) printf 'check_prefilter_PR.sh\t\nS99TARNAGENT\trestart\n' ;;
    22) printf 'purge_scanner_info.sh\t\n' ;;
    23)
        printf 'S99MANAGER\trestart\n'
        printf 'purge_folder.sh\t/opt/kelp/varo/UI/adminUI/ROOT/download/ /opt/kelp/varo/UI/adminUI/ROOT/Email/\n'
        ;;
    esac
    return 0
}

# The manager that the restart hour starts lives on; it is stopped once that
# run is over, so the run's clock wrapper can end.
soak_stop_manager() {
    local pid
    pid=$(cat "$VARO/bin/varomgr.pid" 2>/dev/null)
    [ -z "$pid" ] || kill "$pid" 2>/dev/null
    wait_until 10 process_ended "${pid:-0}"
}
JR_ON_END=soak_stop_manager

# soak_lines FILE: its number of lines (0 when it does not exist yet).
soak_lines() {
    if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# soak_recorded_since N: the record's calls after its first N lines, as
# "YYYY-MM-DD HH<TAB>name<TAB>args" (the date and hour of their fake time), sorted.
soak_recorded_since() {
    tail -n +$(($1 + 1)) "$JR_RECORD" 2>/dev/null |
        awk -F'\t' '{ print substr($1, 1, 13) "\t" $2 "\t" $3 }' | LC_ALL=C sort
}

jr_reset
expected=$VARO/log/soak.expected
: >"$expected"
runs=0
began=$SECONDS
redone=0
run_rate=$rate
echo "soak: $hours hourly runs from $start at x$rate"
for h in $(seq 0 $((hours - 1))); do
    read -r ymd_dash hour day wday ymd < <(date -u -d "$start UTC + $h hour" '+%F %H %d %w %Y%m%d')
    when="$ymd_dash $hour:00:00"
    hour_jobs=$(
        {
            soak_hour_jobs "$day" "$wday" "$((10#$hour))"
            for s in $(seq 0 11); do jr_slot_jobs "$s" "$((10#$hour))"; done
        } | sed "s/^/$ymd_dash $hour\t/" | LC_ALL=C sort
    )
    while :; do
        record_before=$(soak_lines "$JR_RECORD")
        log_before=$(soak_lines "$(jr_log "$ymd")")
        # A run covers one simulated hour; three times that is a hang.
        JR_TIMEOUT=$((3600 * 3 / run_rate + 60))
        jr_run "$when" "$run_rate"
        expect_eq "exit status of the run at $when" 0 "$JR_STATUS"
        [ ! -e "$JR_PIDFILE" ] || fail "pid file left by the run at $when"
        runs=$((runs + 1))
        recorded=$(soak_recorded_since "$record_before")
        [ "$recorded" = "$hour_jobs" ] && break
        # A slot's waited-for jobs that run past the next five-minute
        # boundary make the schedule skip slots, as it should. On a busy
        # machine that says nothing about the runner: the hour is run again,
        # slower. Anything else is a fault.
        # Late jobs show as fewer than twelve slots, or as lines logged after
        # the hour (the loop goes on into the next hour when a slot's jobs
        # reach its last five minutes).
        run_log=$(tail -n +$((log_before + 1)) "$(jr_log "$ymd")" | grep '^\[')
        slots=$(grep -c ' (606)$' <<<"$run_log")
        after_hour=$(grep -c -v "^\[${ymd:4:2}/${ymd:6:2} $hour:" <<<"$run_log")
        if { [ "$slots" -eq 12 ] && [ "$after_hour" -eq 0 ]; } || [ "$run_rate" -le 75 ]; then
            expect_text "jobs of the run at $when ($slots slots)" "$hour_jobs" "$recorded"
        fi
        echo "run at $when at x$run_rate: $slots slots, $after_hour lines after the hour (slot jobs ran late); again at x$((run_rate / 2))"
        head -n "$record_before" "$JR_RECORD" >"$JR_RECORD.kept"
        mv "$JR_RECORD.kept" "$JR_RECORD"
        run_rate=$((run_rate / 2))
        redone=$((redone + 1))
    done
    printf '%s\n' "$hour_jobs" >>"$expected"
    # The next hour tries twice this speed again, up to the one asked for.
    run_rate=$((run_rate * 2 > rate ? rate : run_rate * 2))
    [ $(((h + 1) % 24)) -eq 0 ] && echo "$((h + 1)) runs after $((SECONDS - began)) s"
done
echo "soak: $hours runs in $((SECONDS - began)) s ($redone run again slower)"

# One "Enter" and one "Left" per run (counted over all the days' logs: a run
# that went on into the next day ends in that day's log).
messages=$(for log in "$VARO"/log/varotasks.debug.*; do jr_messages "$log"; done)
expect_eq "runs begun" "$runs" "$(grep -c -x 'main: Enter (193)' <<<"$messages")"
expect_eq "runs ended" "$runs" "$(grep -c -x 'main: Left (636)' <<<"$messages")"

# Every job in the hour of the run that launched it, exactly once: the
# record's calls with the date and hour of their fake time, as a sorted list,
# against the expected list.
actual=$(soak_recorded_since 0)
expect_text "jobs of the $hours hours" "$(LC_ALL=C sort "$expected")" "$actual"
echo "jobs recorded: $(wc -l <<<"$actual"), each in its hour, none twice or missing"
awk -F'\t' '{ n[$2] += 1 } END { for (k in n) printf "  %-26s %5d\n", k, n[k] }' "$JR_RECORD" |
    LC_ALL=C sort
echo ok
