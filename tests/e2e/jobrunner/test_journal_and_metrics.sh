# The operator's view of the job runner: a logger listens on /dev/log and
# VARO_METRICS_DIR names a folder. A run at 02:20 is replaced by the next at
# 02:50, which works through slots 10 and 11 and ends.
# - While the first run works, its metrics file holds its start (02:20 on the
#   run's clock) and neither an end nor an exit status.
# - After the second, the file holds that run's start (02:50) and end (in
#   slot 11's minutes), exit status 0, the older run stopped, no delayed task
#   and its jobs by script name: S99CLEANEXPIRE once, S99REPORT three times.
#   Only the file itself is left in the folder, mode 0644, and Debian's
#   Prometheus parser reads it (when installed).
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

# sample NAME: the value of the sample NAME (with its labels, as written) in
# the metrics file; empty when there is none.
sample() { awk -v name="$1" '$1 == name { print $2 }' "$prom" 2>/dev/null; }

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
wait_until "$JR_WAIT" test -f "$prom" || fail "the first run wrote no metrics file"
first_start=$(sample varotasks_last_run_start_timestamp_seconds)
expect_between "start of the first run" "$first_start" "$(epoch 02:20:00)" "$(epoch 02:25:00)"
expect_eq "first run's end while it works" "" "$(sample varotasks_last_run_end_timestamp_seconds)"
expect_eq "first run's exit status while it works" "" "$(sample varotasks_last_run_exit_status)"
expect_eq "older run stopped by the first run" 0 "$(sample varotasks_older_run_stopped)"

# --- the second run replaces it ------------------------------------------------
jr_start "2024-03-09 02:50:00" "$JR_SLOT_RATE"
second_pid=$JR_PID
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
expect_text "jobs started" $'varotasks_jobs_started_total{job="S99CLEANEXPIRE"} 1\nvarotasks_jobs_started_total{job="S99REPORT"} 3' \
    "$(grep '^varotasks_jobs_started_total' "$prom")"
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
varotasks_jobs_started counter 2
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
