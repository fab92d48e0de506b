# shellcheck shell=bash
# The operator's view follows the supervision pass by pass: the watchdog runs
# with NOTIFY_SOCKET naming a service manager's stand-in and VARO_METRICS_DIR
# a folder of the sandbox, and every "STATUS=" text and every version of
# varomgrmon.prom is kept (a watcher reads the file at each change, as a
# scraper would). Three episodes, with a real PostgreSQL as the
# administration database (127.0.0.5) and one on a second host as a
# quarantine database (198.18.0.2, with a connection held to it, so that the
# peer list names it):
# - the manager killed: the pass that finds it gone says so at once, with the
#   start as its last action (one text at the action, one at the pass's end),
#   the next pass names the new pid; the metrics show it stopped, then
#   running, and the starts for "not running" grow;
# - the administration database stopped, then started again: failing 1 pass,
#   2 passes, down at the third (the recipient check switched off, since
#   when), then reachable; the metrics' failing passes 1, 2, 3, ... then 0,
#   reachable 0 then 1; the recovery's kill and restarts each go out as they
#   happen, in order, and are counted (a manager start for "restarted", three
#   recovery actions);
# - the quarantine database's link cut: listed (its series there while it
#   answers), then failing 1, 2, 3 passes, at the third its kills and
#   restarts, each sent at once, then 4 passes (the view counts on where the
#   check starts again); with the link back it answers again.
# The first pass's file says the watchdog runs, waits for nothing and was
# written as the pass ended; the recipient check's metric goes to 1 at the
# third failing pass, with a time within it, and stays. Every address is
# bare, its port a label of its own.
# At the end every status text is in the status line's form, every metrics
# version read parses with Debian's Prometheus client parser (and promtool,
# when installed) and shows what the last text of its own pass shows; the
# node exporter's textfile collector, when installed, reads the file without
# an error. At five times real speed the peer-list command's bound is two
# real seconds, so a busy machine's healthy query does not look hung.
# shellcheck disable=SC2034 # the clock's speed, read as lib/watchdog.sh is sourced
WD_SPEED=5
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"
source "$E2E_ROOT/lib/operator_view.sh"

notify=/opt/sandbox/notify.sock
metrics=/opt/sandbox/metrics
admin='127\.0\.0\.5:5432'
# A time of another day than the text's own carries its date (the scenario
# may run across midnight). Without a group of its own, so that a time taken
# as ($clock) is the one \1 names.
clock='[-0-9]{0,10} ?[0-9]{2}:[0-9]{2}:[0-9]{2}'
# The system log's stand-in takes every journal line, so none is lost (the
# status line would say so).
journal_listen
status_listen "$notify"
mkdir "$metrics"
metrics_watch "$metrics"
pg_admin_and_quarantine /opt/sandbox
start_standin_daemon euqutil

# pass_texts_are N ERE...: pass N sent exactly these texts, in order, each
# matching its extended regular expression in full.
pass_texts_are() {
    local pass=$1 i=0 text
    shift
    local -a texts
    mapfile -t texts < <(status_of_pass "$pass")
    [ "${#texts[@]}" -eq $# ] ||
        fail "pass $pass: expected $# status texts, got ${#texts[@]}: $(printf '[%s] ' "${texts[@]}")"
    for text in "${texts[@]}"; do
        i=$((i + 1))
        [[ $text =~ ^${!i}$ ]] || fail "pass $pass, status text $i: [$text] does not match [${!i}]"
    done
}

# expect_sample PASS EXPECTED SAMPLE [LABEL=VALUE...]: the metrics written at
# the end of PASS hold that value ("" for no such sample).
expect_sample() {
    local pass=$1 expected=$2 file
    shift 2
    file=$(metrics_of_pass "$pass")
    [ -n "$file" ] || fail "no metrics file of pass $pass was read (passes read: $(metrics_passes))"
    expect_eq "pass $pass: $*" "$expected" "$(metrics_value "$file" "$@")"
}

# expect_sample_before PASS EXPECTED SAMPLE [LABEL=VALUE...]: the last metrics
# written before PASS hold that value.
expect_sample_before() {
    local pass=$1 expected=$2 file
    shift 2
    file=$(metrics_before "$pass")
    [ -n "$file" ] || fail "no metrics file from before pass $pass was read (passes read: $(metrics_passes))"
    expect_eq "before pass $pass: $*" "$expected" "$(metrics_value "$file" "$@")"
}

# shellcheck disable=SC2034 # read by wd_launch (lib/watchdog.sh)
WD_ENV=(NOTIFY_SOCKET="$notify" VARO_METRICS_DIR="$metrics")
wd_launch view -debug
pid=$(wd_child_pid view)
wait_record 1 "S99MANAGER	start"

# --- start: the manager is started before the first pass --------------------
wait_status 30 "^pass [0-9]+: manager running \(pid [0-9]+, started $clock, 1 start\); admin db $admin reachable; 1 quarantine db listed; "
pass_texts_are 0 "pass 0: manager not running \(last started ($clock), 1 start\); admin db not read yet; 0 quarantine dbs listed; last action \1 started manager \(not running\)"
expect_sample 1 1 varomgrmon_passes_total
expect_sample 1 1 varomgrmon_manager_starts_total reason=not_running
expect_sample 1 0 varomgrmon_manager_starts_total reason=restarted
expect_sample 1 1 varomgrmon_database_reachable role=administration address=127.0.0.5 port=5432
expect_sample 1 0 varomgrmon_database_failing_passes role=administration address=127.0.0.5 port=5432
expect_sample 1 0 varomgrmon_recovery_actions_total
expect_sample 1 0 varomgrmon_metrics_writes_skipped_total
expect_sample 1 1 varomgrmon_running
expect_sample 1 0 varomgrmon_rcpt_check_switched_off
expect_sample 1 0 varomgrmon_rcpt_check_switched_off_timestamp_seconds
# A pass's end waits for nothing.
for command in disable_rcpt_check killall_euqutil killall_db_maintain peer_list S99MANAGER rcVaro; do
    expect_sample 1 0 varomgrmon_waiting command=$command
done
expect_sample 1 0 varomgrmon_waiting_since_timestamp_seconds
file=$(metrics_of_pass 1)
ended=$(metrics_value "$file" varomgrmon_last_pass_timestamp_seconds)
updated=$(metrics_value "$file" varomgrmon_last_update_timestamp_seconds)
[ "$updated" -ge "$ended" ] && [ "$updated" -le $((ended + 1)) ] ||
    fail "pass 1 ended at $ended, its file says it was written at $updated"
# The quarantine database has its series while it answers, too.
listed=$(status_pass_of "; 1 quarantine db listed; ")
expect_sample "$listed" 1 varomgrmon_database_reachable role=quarantine address="$PEER_ADDR" port=5432
expect_sample "$listed" 0 varomgrmon_database_failing_passes role=quarantine address="$PEER_ADDR" port=5432
expect_sample "$listed" 0 varomgrmon_quarantine_databases_failing

# --- the manager killed -----------------------------------------------------
manager=$(manager_pids)
mark=$(notify_mark)
kill -KILL "$manager"
wait_until 30 manager_running "$manager" || fail "manager not started again"
new_manager=$(manager_pids)
wait_status 30 "^pass [0-9]+: manager running \(pid $new_manager, started $clock, 2 starts\); " "$mark"
gone=$(status_pass_of 'manager not running' "$mark")
[ -n "$gone" ] || fail "no status text said the manager was not running"
gone_text="pass $gone: manager not running \(last started ($clock), 2 starts\); admin db $admin reachable; 1 quarantine db listed; last action \1 started manager \(not running\)"
# One text as the manager is started, one at the pass's end.
pass_texts_are "$gone" "$gone_text" "$gone_text"
pass_texts_are $((gone + 1)) "pass $((gone + 1)): manager running \(pid $new_manager, started ($clock), 2 starts\); admin db $admin reachable; 1 quarantine db listed; last action \1 started manager \(not running\)"
expect_sample "$gone" 0 varomgrmon_manager_running
expect_sample "$gone" 2 varomgrmon_manager_starts_total reason=not_running
expect_sample "$gone" 0 varomgrmon_manager_starts_total reason=restarted
expect_sample_before "$gone" 1 varomgrmon_manager_running
expect_sample $((gone + 1)) 1 varomgrmon_manager_running
expect_sample $((gone + 1)) 2 varomgrmon_manager_starts_total reason=not_running
# A start for a manager found not running is no recovery action.
expect_sample $((gone + 1)) 0 varomgrmon_recovery_actions_total

# --- the administration database's outage and recovery -----------------------
manager=$new_manager
mark=$(notify_mark)
pg_stop /opt/sandbox/admindb
wait_status 60 "; admin db $admin down \(failing 3 passes\); recipient check off since $clock; " "$mark"
pg_start /opt/sandbox/admindb 127.0.0.5 || fail "admin db did not start again"
recovered='administration database recovered'
wait_status 60 "; last action $clock restarted manager \($recovered\)$" "$mark"
first=$(status_pass_of "; admin db $admin failing 1 pass; " "$mark")
back=$(status_pass_from "${first:-0}" "; admin db $admin reachable; " "$mark")
[ -n "$first" ] && [ -n "$back" ] || fail "no first failing pass ($first) or no pass back ($back)"
[ $((back - first)) -ge 3 ] || fail "back at pass $back, after the first failing pass $first"
last_action="last action $clock started manager \(not running\)"
running="manager running \(pid $manager, started $clock, 2 starts\)"
pass_texts_are "$first" "pass $first: $running; admin db $admin failing 1 pass; 1 quarantine db listed; $last_action"
pass_texts_are $((first + 1)) "pass $((first + 1)): $running; admin db $admin failing 2 passes; 1 quarantine db listed; $last_action"
# The third failing pass: taken as down, the recipient check switched off
# (one text as it happens, since when it says, and one at the pass's end).
off="pass $((first + 2)): $running; admin db $admin down \(failing 3 passes\); recipient check off since ($clock); 1 quarantine db listed; last action \1 switched the recipient check off"
pass_texts_are $((first + 2)) "$off" "$off"
for pass in $(seq $((first + 3)) $((back - 1))); do
    pass_texts_are "$pass" "pass $pass: $running; admin db $admin down \(failing $((pass - first + 1)) passes\); recipient check off since $clock; 1 quarantine db listed; last action $clock switched the recipient check off"
done
# Back: the kill and the two restarts each go out as they happen, in order.
view="admin db $admin reachable; recipient check off since $clock; 1 quarantine db listed"
pass_texts_are "$back" \
    "pass $back: $running; $view; last action $clock killing euqutil \($recovered\)" \
    "pass $back: $running; $view; last action $clock restarted hung processes \($recovered\)" \
    "pass $back: manager running \(pid $manager, started ($clock), 3 starts\); $view; last action \1 restarted manager \($recovered\)" \
    "pass $back: manager running \(pid $manager, started ($clock), 3 starts\); $view; last action \1 restarted manager \($recovered\)"
for pass in $(seq "$first" $((back - 1))); do
    expect_sample "$pass" $((pass - first + 1)) varomgrmon_database_failing_passes role=administration address=127.0.0.5 port=5432
    expect_sample "$pass" 0 varomgrmon_database_reachable role=administration address=127.0.0.5 port=5432
done
expect_sample_before "$first" 1 varomgrmon_database_reachable role=administration address=127.0.0.5 port=5432
expect_sample "$back" 0 varomgrmon_database_failing_passes role=administration address=127.0.0.5 port=5432
expect_sample "$back" 1 varomgrmon_database_reachable role=administration address=127.0.0.5 port=5432
expect_sample $((back - 1)) 0 varomgrmon_recovery_actions_total
expect_sample "$back" 3 varomgrmon_recovery_actions_total
expect_sample "$back" 1 varomgrmon_manager_starts_total reason=restarted
expect_sample "$back" 2 varomgrmon_manager_starts_total reason=not_running
# Switched off at the third failing pass, and never on again.
expect_sample $((first + 1)) 0 varomgrmon_rcpt_check_switched_off
expect_sample $((first + 1)) 0 varomgrmon_rcpt_check_switched_off_timestamp_seconds
for pass in $((first + 2)) "$back"; do
    expect_sample "$pass" 1 varomgrmon_rcpt_check_switched_off
done
off_at=$(metrics_value "$(metrics_of_pass $((first + 2)))" varomgrmon_rcpt_check_switched_off_timestamp_seconds)
began=$(metrics_value "$(metrics_of_pass $((first + 1)))" varomgrmon_last_pass_timestamp_seconds)
ended=$(metrics_value "$(metrics_of_pass $((first + 2)))" varomgrmon_last_pass_timestamp_seconds)
[ "$off_at" -ge "$began" ] && [ "$off_at" -le "$ended" ] ||
    fail "recipient check switched off at $off_at, not in its pass ($began to $ended)"
expect_sample "$back" "$off_at" varomgrmon_rcpt_check_switched_off_timestamp_seconds
wait_until 20 manager_running "$manager" || fail "manager not restarted"
manager=$(manager_pids)
wait_status 30 "^pass [0-9]+: manager running \(pid $manager, started $clock, 3 starts\); " "$mark"

# --- a quarantine database falls silent --------------------------------------
start_standin_daemon euqutil
start_standin_daemon db_maintain
mark=$(notify_mark)
peer_cut
failing='quarantine database failing'
wait_status 90 "; last action $clock restarted manager \($failing\)$" "$mark"
first=$(status_pass_of ", ${PEER_ADDR//./\\.} failing 1 pass; " "$mark")
[ -n "$first" ] || fail "the quarantine database was never failing 1 pass"
running="manager running \(pid $manager, started $clock, 3 starts\); admin db $admin reachable; recipient check off since $clock"
listed="1 quarantine db listed, ${PEER_ADDR//./\\.}"
before="last action $clock restarted manager \($recovered\)"
pass_texts_are "$first" "pass $first: $running; $listed failing 1 pass; $before"
pass_texts_are $((first + 1)) "pass $((first + 1)): $running; $listed failing 2 passes; $before"
third=$((first + 2))
pass_texts_are "$third" \
    "pass $third: $running; $listed failing 3 passes; last action $clock killing euqutil \($failing\)" \
    "pass $third: $running; $listed failing 3 passes; last action $clock killing db_maintain \($failing\)" \
    "pass $third: $running; $listed failing 3 passes; last action $clock restarted hung processes \($failing\)" \
    "pass $third: manager running \(pid $manager, started ($clock), 4 starts\); admin db $admin reachable; recipient check off since $clock; $listed failing 3 passes; last action \1 restarted manager \($failing\)" \
    "pass $third: manager running \(pid $manager, started ($clock), 4 starts\); admin db $admin reachable; recipient check off since $clock; $listed failing 3 passes; last action \1 restarted manager \($failing\)"
# The view counts on where the check starts again: a fourth failing pass.
fourth=$((third + 1))
wait_status 30 "^pass $fourth: .*; $listed failing 4 passes; " "$mark"
for n in 1 2 3 4; do
    expect_sample $((first + n - 1)) "$n" varomgrmon_database_failing_passes role=quarantine address="$PEER_ADDR" port=5432
    expect_sample $((first + n - 1)) 0 varomgrmon_database_reachable role=quarantine address="$PEER_ADDR" port=5432
    expect_sample $((first + n - 1)) 1 varomgrmon_quarantine_databases_listed
    expect_sample $((first + n - 1)) 1 varomgrmon_quarantine_databases_failing
done
expect_sample_before "$first" 0 varomgrmon_database_failing_passes role=quarantine address="$PEER_ADDR" port=5432
expect_sample_before "$first" 1 varomgrmon_database_reachable role=quarantine address="$PEER_ADDR" port=5432
expect_sample $((first + 1)) 3 varomgrmon_recovery_actions_total
expect_sample "$third" 7 varomgrmon_recovery_actions_total
expect_sample "$third" 2 varomgrmon_manager_starts_total reason=restarted
expect_sample "$fourth" 7 varomgrmon_recovery_actions_total
mark=$(notify_mark)
peer_restore
wait_status 60 "^pass [0-9]+: manager running \(pid [0-9]+, started $clock, 4 starts\); admin db $admin reachable; recipient check off since $clock; 1 quarantine db listed; " "$mark"
healthy=$(status_pass_of "; 1 quarantine db listed; " "$mark")
expect_sample "$healthy" 0 varomgrmon_database_failing_passes role=quarantine address="$PEER_ADDR" port=5432
expect_sample "$healthy" 1 varomgrmon_database_reachable role=quarantine address="$PEER_ADDR" port=5432
expect_sample "$healthy" 1 varomgrmon_quarantine_databases_listed
expect_sample "$healthy" 0 varomgrmon_quarantine_databases_failing

kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit view "$pid" 30)"
metrics_watch_stop
# Every text sent before the mark is recorded before it.
notify_mark >/dev/null

# --- every text and every version read ----------------------------------------
# Each version against the last text of its pass in the same state: the
# pass's end, or the stop that followed the last pass.
declare -A pass_end=()
while read -r summary; do
    pass_end[${summary%% manager=*}]=$summary
done < <(status_summaries)
mapfile -t versions < <(metrics_versions)
[ "${#versions[@]}" -ge 10 ] || fail "only ${#versions[@]} metrics versions read"
i=0
while read -r summary; do
    expect_eq "metrics read as ${versions[i]} (of $(sed -n 's/^varomgrmon_passes_total //p' "${versions[i]}"))" \
        "${pass_end[${summary%% manager=*}]:-no status text of that pass}" "$summary"
    i=$((i + 1))
done < <(metrics_summaries "${versions[@]}")
expect_eq "versions compared" "${#versions[@]}" "$i"
promtool=$(metrics_promtool "${versions[@]}")
expect_eq "files in the metrics folder" "$METRICS_NAME" "$(ls -A "$metrics")"
expect_eq "the metrics file" "regular file 644" "$(stat -c '%F %a' "$metrics/$METRICS_NAME")"
cmp -s "$metrics/$METRICS_NAME" "${versions[-1]}" || fail "the metrics file left is not the last version read"

# The node exporter's textfile collector reads the folder as a scraper would.
exporter=absent
if command -v prometheus-node-exporter >/dev/null; then
    prometheus-node-exporter --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="$metrics" --web.listen-address=127.0.0.1:9100 \
        </dev/null >/dev/null 2>"$WD_WORK/exporter.err" &
    exporter=$!
    scrape() {
        /usr/bin/python3 -c 'import urllib.request
print(urllib.request.urlopen("http://127.0.0.1:9100/metrics", timeout=5).read().decode())' 2>/dev/null
    }
    scraped_once() { scrape | grep -q '^node_textfile_scrape_error'; }
    wait_until 20 scraped_once || fail "node exporter not scraped: $(cat "$WD_WORK/exporter.err")"
    scraped=$(scrape)
    kill -KILL "$exporter"
    wait "$exporter" 2>/dev/null
    expect_eq "textfile collector's error" "node_textfile_scrape_error 0" "$(grep '^node_textfile_scrape_error' <<<"$scraped")"
    expect_eq "passes scraped" "$(grep '^varomgrmon_passes_total ' "${versions[-1]}")" \
        "$(grep '^varomgrmon_passes_total ' <<<"$scraped")"
    exporter=scraped
fi
echo "metrics versions read: ${#versions[@]} (passes $(metrics_passes)); status texts: ${#pass_end[@]} passes; $promtool; node exporter $exporter"
echo ok
