# shellcheck shell=bash
# The operator's view of the job runner: a logger listens on /dev/log and
# VARO_METRICS_DIR names a folder. A run at 02:20 is replaced by the next at
# 02:50, which works through slots 10 and 11 and ends.
# - While the first run works, its metrics file, written again after each
#   slot, holds its start (02:20 on the run's clock), the run under way, the
#   slots worked so far and the jobs started (S99CLEANEXPIRE, S99REPORT), and
#   neither an end nor an exit status.
# - While the second works through its slot 11, the file holds its start
#   (02:50) and its one slot worked, still under way.
# - After the second, the file holds that run's start and end (in slot 11's
#   minutes), exit status 0, no longer under way, 2 slots worked, the older
#   run stopped, no delayed task and its jobs by script: S99CLEANEXPIRE once,
#   S99REPORT three times, every other script of the schedule and "other" at
#   0; no sample has a label job. Only the file itself is left in the
#   folder, mode 0644, and Debian's Prometheus parser reads it (when
#   installed).
# - The journal holds, under the name varotasks and each run's own pid, at
#   their levels: the first run's start, the second's start, the older run
#   sent SIGTERM, and the sum of the second run's hour, whose time taken is
#   the metrics' end less their start (to the second); each line stamped with
#   its run's clock.
source "$E2E_ROOT/lib/jobrunner.sh"
source "$E2E_ROOT/lib/journal.sh"

metrics=/opt/sandbox/metrics
prom=$metrics/varotasks.prom
mkdir -p "$metrics"
export VARO_METRICS_DIR=$metrics
journal_listen
jr_reset
log=$(jr_log 20240309)

# runner_journal: the job runner's lines, as "LEVEL PID hh:mm:ss: text"; one of
# its messages that is not a daemon-facility line in the usual form shows as
# "unexpected: <message>"; the watchdog's and others' are left out.
runner_journal() {
    local line
    local -a levels=(emerg alert crit err warning notice info debug)
    [ -e "$JOURNAL_RECORD" ] || return 0
    while IFS= read -r line; do
        if [[ $line =~ ^\<([0-9]+)\>Mar\ \ 9\ ([0-9]{2}:[0-9]{2}:[0-9]{2})\ varotasks\[([0-9]+)\]:\ (.*)$ ]] &&
            ((BASH_REMATCH[1] / 8 == 3)); then
            printf '%s %s %s: %s\n' "${levels[BASH_REMATCH[1] % 8]}" "${BASH_REMATCH[3]}" \
                "${BASH_REMATCH[2]}" "${BASH_REMATCH[4]}"
        elif [[ $line == *varotasks* ]]; then
            printf 'unexpected: %s\n' "$line"
        fi
    done <"$JOURNAL_RECORD"
}

# runner_lines N: true once the job runner has N lines in the journal.
runner_lines() { [ "$(runner_journal | wc -l)" -ge "$1" ]; }

# sample NAME [FILE]: the value of the sample NAME (with its labels, as
# written) in the metrics file, or FILE; empty when there is none.
sample() { awk -v name="$1" '$1 == name { print $2 }' "${2:-$prom}" 2>/dev/null; }

# One copy of the metrics file, read at once: the run replaces the file whole,
# so each sample of a copy comes from the same write.
copy=/opt/sandbox/varotasks.prom.copy
# copy_shows START_FROM SLOTS: the file, copied, holds a run under way that
# started at START_FROM or later and has worked through SLOTS slots (or more,
# with "+" after the number).
copy_shows() {
    cp "$prom" "$copy" 2>/dev/null || return 1
    local start slots
    start=$(sample varotasks_last_run_start_timestamp_seconds "$copy")
    slots=$(sample varotasks_last_run_slots_worked "$copy")
    [[ $start =~ ^[0-9]+$ && $slots =~ ^[0-9]+$ ]] && ((start >= $1)) || return 1
    [ "$(sample varotasks_run_under_way "$copy")" = 1 ] || return 1
    if [[ $2 == *+ ]]; then ((slots >= ${2%+})); else ((slots == $2)); fi
}

# The scripts of the schedule's tables, each with its series from the run's
# first write on, and the series for any other.
scripts="purge_log.sh bif_connect_feedback.sh ibe_job_getter_script.sh ibe_job_doer_script.sh
S99MANAGER purge_pp.sh release_java.sh S99CLEANEUQ S99CLEANEXPIRE db_maintain.sh
check_prefilter_PR.sh S99TARNAGENT purge_scanner_info.sh purge_folder.sh S99UPDATE S99DIGEST
S99REPORT purge_by_dbsize.sh other"
# started_samples FILE: the per-script samples of FILE, as "SCRIPT COUNT", sorted.
started_samples() {
    sed -nE 's/^varotasks_last_run_jobs_started\{script="([^"]*)"\} ([0-9]+)$/\1 \2/p' "$1" | sort
}
# expected_started NAME=COUNT...: every script at 0 but those named, as
# started_samples prints them.
expected_started() {
    local name pair
    for name in $scripts; do
        for pair in "$@"; do [ "${pair%=*}" = "$name" ] && name=$pair; done
        [[ $name == *=* ]] && echo "${name%=*} ${name#*=}" || echo "$name 0"
    done | sort
}

# epoch "hh:mm:ss": seconds since the epoch of that time on the runs' day (UTC).
epoch() { date -u -d "2024-03-09 $1" +%s; }

# expect_between WHAT VALUE FROM UNTIL: FROM <= VALUE < UNTIL.
expect_between() {
    [[ $2 =~ ^[0-9]+$ ]] && (($2 >= $3 && $2 < $4)) || fail "$1: [$2] not from $3 up to $4"
}

# --- the first run, at work ----------------------------------------------------
jr_start "2024-03-09 02:20:00"
first_pid=$JR_PID
first_wrapper=$JR_WRAPPER
wait_until "$JR_WAIT" grep -q "($JR_SLOT_END_SITE)" "$log" || fail "first run never reached its slot"
wait_until "$JR_WAIT" copy_shows "$(epoch 02:20:00)" 1+ ||
    fail "the first run's file shows no slot worked: $(tr '\n' '|' <"$prom" 2>/dev/null)"
first_start=$(sample varotasks_last_run_start_timestamp_seconds "$copy")
first_slots=$(sample varotasks_last_run_slots_worked "$copy")
expect_between "start of the first run" "$first_start" "$(epoch 02:20:00)" "$(epoch 02:25:00)"
expect_eq "first run's end while it works" "" "$(sample varotasks_last_run_end_timestamp_seconds "$copy")"
expect_eq "first run's exit status while it works" "" "$(sample varotasks_last_run_exit_status "$copy")"
expect_eq "older run stopped by the first run" 0 "$(sample varotasks_older_run_stopped "$copy")"
# Its first write after a slot is normally slot 4's; a copy as late as slot
# 5's still holds S99REPORT once a slot (slot 6 adds more jobs, ten seconds
# and more after slot 4).
expect_text "first run's jobs after $first_slots slots" \
    "$(expected_started S99CLEANEXPIRE=1 S99REPORT="$first_slots")" "$(started_samples "$copy")"

# --- the second run replaces it ------------------------------------------------
jr_start "2024-03-09 02:50:00" "$JR_SLOT_RATE"
second_pid=$JR_PID
wait_until "$JR_WAIT" copy_shows "$(epoch 02:50:00)" 1 ||
    fail "the second run's file after slot 10 not seen: $(tr '\n' '|' <"$prom" 2>/dev/null)"
expect_text "second run's jobs after slot 10" \
    "$(expected_started S99CLEANEXPIRE=1 S99REPORT=2)" "$(started_samples "$copy")"
wait_until "$JR_WAIT" process_ended "$first_pid" || fail "first run still alive"
wait "$first_wrapper"
jr_wait_end
expect_eq "exit status of the second run" 0 "$JR_STATUS"
wait_until "$JR_WAIT" runner_lines 4 || fail "journal: $(runner_journal | tr '\n' '|')"

# --- its metrics file ----------------------------------------------------------
start=$(sample varotasks_last_run_start_timestamp_seconds)
end=$(sample varotasks_last_run_end_timestamp_seconds)
expect_between "start of the second run" "$start" "$(epoch 02:50:00)" "$(epoch 02:55:00)"
expect_between "end of the second run" "$end" "$(epoch 02:55:00)" "$(epoch 03:00:00)"
expect_eq "exit status" 0 "$(sample varotasks_last_run_exit_status)"
expect_eq "older run stopped" 1 "$(sample varotasks_older_run_stopped)"
expect_eq "delayed tasks" 0 "$(sample varotasks_delayed_tasks_launched)"
expect_eq "run under way" 0 "$(sample varotasks_run_under_way)"
expect_eq "slots worked" 2 "$(sample varotasks_last_run_slots_worked)"
expect_text "jobs started" "$(expected_started S99CLEANEXPIRE=1 S99REPORT=3)" "$(started_samples "$prom")"
# A label named job is renamed exported_job by every scrape.
expect_eq "samples with a label job" "" "$(grep 'job=' "$prom")"
expect_eq "files in the metrics folder" varotasks.prom "$(ls -A "$metrics")"
expect_eq "mode of the metrics file" 644 "$(stat -c %a "$prom")"
if /usr/bin/python3 -c 'import prometheus_client' 2>/dev/null; then
    families=$(/usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    print(family.name, family.type, len(family.samples))' "$prom") || fail "the parser refused the file"
    expect_text "families the parser read" "varotasks_last_run_start_timestamp_seconds gauge 1
varotasks_last_run_end_timestamp_seconds gauge 1
varotasks_last_run_exit_status gauge 1
varotasks_run_under_way gauge 1
varotasks_last_run_slots_worked gauge 1
varotasks_last_run_jobs_started gauge $(wc -w <<<"$scripts")
varotasks_delayed_tasks_launched gauge 1
varotasks_older_run_stopped gauge 1" "$families"
else
    echo "prometheus_client not installed: the file is not parsed"
fi

# --- the journal ---------------------------------------------------------------
journal=$(runner_journal)
# The times the lines carry, and the time the summary says the hour took.
stamps=$(sed -E 's/^[a-z]+ [0-9]+ ([0-9:]{8}): .*/\1/' <<<"$journal")
took=$(sed -nE 's/.*, took ([0-9]+) s, exit status 0$/\1/p' <<<"$journal")
# Whole seconds of two clocks: the difference of the times may be one more.
expect_between "time taken, the metrics' end less start being $((end - start))" \
    "$took" $((end - start - 1)) $((end - start + 1))
expect_text "journal of the runs" \
    "notice $first_pid $(sed -n 1p <<<"$stamps"): started, root $VARO_ROOT, pid $first_pid
notice $second_pid $(sed -n 2p <<<"$stamps"): started, root $VARO_ROOT, pid $second_pid
warning $second_pid $(sed -n 3p <<<"$stamps"): older run (pid $first_pid) still going: sent SIGTERM
notice $second_pid $(sed -n 4p <<<"$stamps"): ended, hour done: 2 slots worked, 4 jobs started (none delayed), took $took s, exit status 0" \
    "$journal"
expect_between "first start's stamp" "$(epoch "$(sed -n 1p <<<"$stamps")")" "$(epoch 02:20:00)" "$(epoch 02:25:00)"
expect_between "second start's stamp" "$(epoch "$(sed -n 2p <<<"$stamps")")" "$(epoch 02:50:00)" "$(epoch 02:55:00)"
expect_between "summary's stamp" "$(epoch "$(sed -n 4p <<<"$stamps")")" "$end" $((end + 2))
