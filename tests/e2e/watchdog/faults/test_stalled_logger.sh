# shellcheck shell=bash
# Fault row "stalled logger": the system logger never reads /dev/log, whose
# queue holds a single datagram (and the one the kernel lets in beyond it).
# The watchdog gives each line only a short wait for room: its passes go on
# at their pace, the outage of its database (none here) is acted on, and a
# manager killed three times while the logger is stalled is started again
# each time. The
# lines that did not fit are dropped and counted; once the logger reads
# again, the next line is preceded by one line that says how many were lost,
# and every line written is either in the journal or in that count.
# At ten times real speed the peer-list command's 10-second bound is a real
# second: a busy machine's healthy query does not look hung.
WD_SPEED=10
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/journal.sh"
source "$E2E_ROOT/lib/faults.sh"

row=stalled-logger
JOURNAL_QUEUE=1 journal_listen
kill -STOP "$JOURNAL_LISTENER"
canary_plant

wd_launch stall -debug
pid=$(wd_child_pid stall)
wait_until 20 manager_running || fail "no manager"
# No database here: its outage, at the third pass, comes before the kills.
wait_record 1 "postctl.sh	disable rcpt_check" 60

# passes_per_minute SECONDS: passes made over that many seconds of real
# time, as a rate per real minute.
passes_per_minute() {
    local before start
    before=$(wd_passes stall)
    start=$(faults_now_ms)
    wait_passes stall 20 120
    echo $((($(wd_passes stall) - before) * 60000 / ($(faults_now_ms) - start)))
}
stalled_rate=$(passes_per_minute)
call_record_mark
for _ in 1 2 3; do
    manager_returns stall "$row"
done
expect_eq "$row: outage actions while stalled" "" "$(call_record_outage_actions)"
canary_intact "$row"
expect_eq "$row: lines read while stalled" "" "$(journal_lines)"

written_while_stalled="notice: started, $JOURNAL_VERSION, root /opt/kelp/varo, pid $pid
warning: manager not running, starting it with S99MANAGER start
warning: administration database 127.0.0.5:5432 down after 3 failed probes
notice: recipient check switched off (postctl.sh disable rcpt_check)
warning: manager not running, starting it with S99MANAGER start
warning: manager not running, starting it with S99MANAGER start
warning: manager not running, starting it with S99MANAGER start"

# The logger reads again: first what its queue held, then the next line.
kill -CONT "$JOURNAL_LISTENER"
wait_until 20 at_least 1 journal_count "notice: started, $JOURNAL_VERSION, root /opt/kelp/varo, pid $pid" ||
    fail "$row: the queued lines were not read"
queued=$(journal_lines | wc -l)
[ "$queued" -ge 1 ] && [ "$queued" -lt 7 ] || fail "$row: $queued lines queued, none dropped"
lost=$((7 - queued))
lost_line="warning: journal lines lost: $lost (the system log did not take them at once)"
healthy_rate=$(passes_per_minute)
manager_returns stall "$row"
wait_journal 1 "$lost_line" 60
kill -TERM "$pid"
expect_eq "status" 0 "$(wd_wait_exit stall "$pid" 20)"
wait_journal 1 "notice: stopped by SIGTERM (15), exit status 0" 20
measured "$row" "speed=$WD_SPEED" "passes_per_minute_stalled=$stalled_rate" \
    "passes_per_minute_reading=$healthy_rate" "lines_queued=$queued" "lines_lost=$lost"
expect_eq "$row: journal" "$(echo "$written_while_stalled" | head -n "$queued")
$lost_line
warning: manager not running, starting it with S99MANAGER start
notice: stopped by SIGTERM (15), exit status 0" "$(journal_lines)"
echo ok
