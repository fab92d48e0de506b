# shellcheck shell=bash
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
# each exactly once, and nothing else. Each run's resources: while it runs,
# its descriptors stay within one more than the first run's fewest (a log
# line being written), it has at most two children (a waited-for job and a
# delayed task's launch) and no child it waits for (a delayed task, bash,
# is one it never waits for) is left a zombie over two looks; its
# peak resident size (VmHWM) stays within SOAK_HWM_SLACK KiB (512 unless
# set) of the first run's; once it has ended, no process that carries its
# clock is left. An hour in which the runner skipped slots because their
# jobs took too long in real time (the machine was busy) is run again at half
# the speed, as often as it is late, down to an eighth of the speed asked for,
# and listed in the summary; the soak fails when the run at that slowest speed
# is late too. The next hour starts at the speed asked for again.
# Run: bench/run.sh BIN_DIR soak_jobrunner.sh [HOURS]
#
# The runs happen in a session of their own that goes ahead of other work on
# the machine (priority.sh beside this file): a slot is half a second of real
# time.
if [ -z "${SOAK_SESSION:-}" ]; then
    SOAK_SESSION=1 setsid -w bash -c 'source "$1/lib/sandbox.sh"; source "$2" "${@:3}"' _ \
        "$E2E_ROOT" "${BASH_SOURCE[0]}" "$@"
    exit
fi
source "$E2E_ROOT/soak/priority.sh"
soak_ahead "$BASHPID"
source "$E2E_ROOT/lib/jobrunner.sh"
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
# shellcheck disable=SC2034 # run by jr_wait_end (lib/jobrunner.sh)
JR_ON_END=jr_stop_manager

# soak_watch_run PID FILE: in the background, looks at the run PID every
# tenth of a second until it ends, and writes to FILE "peak-kB fewest-fds
# most-fds most-children longest-zombie-streak" (in looks); sets SOAK_WATCHER.
# Only shell builtins, so that watching costs the busy machine little.
soak_watch_run() {
    (
        local pid=$1 hwm=0 fds_min='' fds_max=0 kids_max=0 streak=0 streak_max=0
        local key value rest fds kids kid zombie comm state nap
        exec {nap}<> <(:)
        while [ -d "/proc/$pid/fd" ]; do
            while read -r key value rest; do
                [ "$key" = VmHWM: ] && [ "$value" -gt "$hwm" ] && hwm=$value
            done 2>/dev/null <"/proc/$pid/status"
            fds=(/proc/"$pid"/fd/*)
            [ -e "${fds[0]}" ] || break
            [ -z "$fds_min" ] || [ "${#fds[@]}" -lt "$fds_min" ] && fds_min=${#fds[@]}
            [ "${#fds[@]}" -gt "$fds_max" ] && fds_max=${#fds[@]}
            kids=()
            read -r -a kids 2>/dev/null <"/proc/$pid/task/$pid/children"
            [ "${#kids[@]}" -gt "$kids_max" ] && kids_max=${#kids[@]}
            zombie=0
            for kid in "${kids[@]}"; do
                read -r _ comm state _ 2>/dev/null <"/proc/$kid/stat" &&
                    [ "$state" = Z ] && [ "$comm" != "(bash)" ] && zombie=1
            done
            streak=$(((streak + zombie) * zombie))
            [ "$streak" -gt "$streak_max" ] && streak_max=$streak
            read -r -t 0.1 -u "$nap"
        done
        echo "$hwm ${fds_min:-0} $fds_max $kids_max $streak_max" >"$2"
    ) &
    SOAK_WATCHER=$!
}

# soak_clock_holders: pids of processes (other than this one) that carry a
# run's fake clock in their environment.
soak_clock_holders() {
    local dir entry
    for dir in /proc/[0-9]*; do
        [ "${dir#/proc/}" = "$BASHPID" ] && continue
        while IFS= read -r -d '' entry; do
            [[ $entry == FAKETIME=* ]] && echo "${dir#/proc/}" && break
        done 2>/dev/null <"$dir/environ"
    done
}
soak_no_clock_holders() { [ -z "$(soak_clock_holders)" ]; }

# soak_run WHEN RATE: one run, watched (soak_watch_run), then its resources
# checked against the first run's.
soak_run() {
    local hwm fds_min fds_max kids streak left
    jr_start "$1" "$2"
    [ -n "$JR_PID" ] || fail "the run at $1 ended before it could be looked at"
    soak_watch_run "$JR_PID" "$VARO_ROOT/log/soak.watch"
    jr_wait_end
    wait "$SOAK_WATCHER"
    read -r hwm fds_min fds_max kids streak <"$VARO_ROOT/log/soak.watch"
    wait_until 10 soak_no_clock_holders || {
        left=$(soak_clock_holders)
        ps -o pid,ppid,stat,cmd -p "$(echo $left | tr ' ' ,)" >&2
        fail "processes of the run at $1 left: $(echo $left)"
    }
    [ -n "$soak_base_hwm" ] || soak_base_hwm=$hwm soak_base_fds=$fds_min
    echo "$1 x$2 $hwm $fds_min $fds_max $kids $streak" >>"$VARO_ROOT/log/soak.resources"
    [ "$hwm" -gt 0 ] || fail "no peak resident size of the run at $1"
    [ "$hwm" -le $((soak_base_hwm + hwm_slack)) ] ||
        fail "run at $1: peak resident size $hwm KiB, first run $soak_base_hwm KiB"
    [ "$fds_max" -le $((soak_base_fds + fd_slack)) ] ||
        fail "run at $1: $fds_max descriptors open, first run $soak_base_fds"
    [ "$kids" -le 2 ] || fail "run at $1: $kids children at once"
    [ "$streak" -le 1 ] || fail "run at $1: a child left a zombie over $streak looks"
}

# soak_lines FILE: its number of lines (0 when it does not exist yet).
soak_lines() {
    if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# soak_recorded_since N: the record's calls after its first N lines, as
# "YYYY-MM-DD HH<TAB>name<TAB>args" (the date and hour of their fake time), sorted.
soak_recorded_since() {
    tail -n +$(($1 + 1)) "$RECORD" 2>/dev/null |
        awk -F'\t' '{ print substr($1, 1, 13) "\t" $2 "\t" $3 }' | LC_ALL=C sort
}

jr_reset
expected=$VARO_ROOT/log/soak.expected
: >"$expected"
: >"$VARO_ROOT/log/soak.resources"
hwm_slack=${SOAK_HWM_SLACK:-512}
# Descriptors a run may hold beyond the first run's fewest. An emulated run's
# descriptors are the emulator's, which opens a few of its own now and then;
# a leak of one a job still shows within an hour's runs.
fd_slack=${SOAK_FD_SLACK:-1}
[ -z "${VARO_EMULATOR:-}" ] || fd_slack=${SOAK_FD_SLACK:-4}
soak_base_hwm=
soak_base_fds=
runs=0
began=$SECONDS
reruns=()
run_rate=$rate
slowest_rate=$((rate / 8 > 0 ? rate / 8 : 1))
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
        record_before=$(soak_lines "$RECORD")
        log_before=$(soak_lines "$(jr_log "$ymd")")
        # A run covers one simulated hour; three times that is a hang.
        # shellcheck disable=SC2034 # read by jr_start and jr_wait_end (lib/jobrunner.sh)
        JR_TIMEOUT=$((3600 * 3 / run_rate + 60))
        soak_run "$when" "$run_rate"
        expect_eq "exit status of the run at $when" 0 "$JR_STATUS"
        [ ! -e "$JR_PIDFILE" ] || fail "pid file left by the run at $when"
        runs=$((runs + 1))
        recorded=$(soak_recorded_since "$record_before")
        [ "$recorded" = "$hour_jobs" ] && break
        # A slot's waited-for jobs that run past the next five-minute
        # boundary make the schedule skip slots, as it should. On a busy
        # machine that says nothing about the runner: the hour is run again,
        # slower, until the slowest speed. Anything else is a fault.
        # Late jobs show as fewer than twelve slots, or as lines logged after
        # the hour (the loop goes on into the next hour when a slot's jobs
        # reach its last five minutes).
        run_log=$(tail -n +$((log_before + 1)) "$(jr_log "$ymd")" | grep '^\[')
        slots=$(grep -c " ($JR_SLOT_END_SITE)\$" <<<"$run_log")
        after_hour=$(grep -c -v "^\[${ymd:4:2}/${ymd:6:2} $hour:" <<<"$run_log")
        if { [ "$slots" -eq 12 ] && [ "$after_hour" -eq 0 ]; } || [ "$run_rate" -le "$slowest_rate" ]; then
            expect_text "jobs of the run at $when at x$run_rate ($slots slots)" "$hour_jobs" "$recorded"
        fi
        echo "run at $when at x$run_rate: $slots slots, $after_hour lines after the hour (slot jobs ran late); again at x$((run_rate / 2))"
        reruns+=("$when: x$run_rate, $slots slots, $after_hour lines after the hour")
        head -n "$record_before" "$RECORD" >"$RECORD.kept"
        mv "$RECORD.kept" "$RECORD"
        run_rate=$((run_rate / 2))
    done
    printf '%s\n' "$hour_jobs" >>"$expected"
    run_rate=$rate
    [ $(((h + 1) % 24)) -eq 0 ] && echo "$((h + 1)) runs after $((SECONDS - began)) s"
done
echo "soak: $hours runs in $((SECONDS - began)) s (${#reruns[@]} hours run again, slower)"
for rerun in "${reruns[@]}"; do
    echo "  run again: $rerun"
done
# Lines "DATE TIME xRATE peak-kB fewest-fds most-fds most-children streak".
awk '{ h = $4; if (n++ == 0 || h < hmin) hmin = h; if (h > hmax) hmax = h
       if ($6 > fmax) fmax = $6; if ($7 > kmax) kmax = $7 }
    END { printf "runner: peak resident size %d to %d KiB, at most %d descriptors and %d children\n",
          hmin, hmax, fmax, kmax }' "$VARO_ROOT/log/soak.resources"

# One "Enter" and one "Left" per run (counted over all the days' logs: a run
# that went on into the next day ends in that day's log).
messages=$(for log in "$VARO_ROOT"/log/varotasks.debug.*; do jr_messages "$log"; done)
expect_eq "runs begun" "$runs" "$(grep -c -x 'main: Enter (193)' <<<"$messages")"
expect_eq "runs ended" "$runs" "$(grep -c -x 'main: Left (636)' <<<"$messages")"

# Every job in the hour of the run that launched it, exactly once: the
# record's calls with the date and hour of their fake time, as a sorted list,
# against the expected list.
actual=$(soak_recorded_since 0)
expect_text "jobs of the $hours hours" "$(LC_ALL=C sort "$expected")" "$actual"
echo "jobs recorded: $(wc -l <<<"$actual"), each in its hour, none twice or missing"
awk -F'\t' '{ n[$2] += 1 } END { for (k in n) printf "  %-26s %5d\n", k, n[k] }' "$RECORD" |
    LC_ALL=C sort
echo ok
