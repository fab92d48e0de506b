#!/bin/bash
# A fleet of appliances on this machine, watched by the real engine: every
# appliance a sandbox of its own (tests/fleet/appliance.sh) with the real
# watchdog and job runner of BUILD_DIR on the real clock, and its own node
# exporter (Debian's prometheus-node-exporter, its textfile collector only)
# on an address of its own; one Prometheus (15 s scrapes and evaluations)
# with the shipped rules (dist/prometheus/varo-health.rules.yml), one
# Alertmanager (groups by alertname and instance, 10 s group wait) and a
# webhook receiver that records every notification with its arrival.
#
# One fault is planted on each of a set of appliances at once (the table is
# lib/roles.sh): the manager in a crash loop, the administration database
# down on the LDAP host, a quarantine database silent, the watchdog stopped
# with SIGSTOP and with SIGTERM, a control script hung past its bound, a
# failed maintenance run, cron stopped hours ago, a long but healthy
# recovery, a full metrics folder. The others live an ordinary day: hourly
# runs, the manager's daily restart. Some folders are hostile: links planted
# at the metrics files' names and at temporary names, a small file system.
#
# What must hold: exactly the expected alerts arrive at the receiver, for
# exactly those appliances, each no sooner than its rule's for: allows and
# no later than its floor (the fault's own time to show, for:, a scrape
# interval, an evaluation interval and the group wait) plus FLEET_SLACK;
# Prometheus's /api/v1/alerts and Alertmanager's /api/v2/alerts show them
# as they arrive and never show any other; nothing arrives for the healthy
# appliances or the long recovery; once mended, each alert is resolved (a
# resolved notification arrives); no planted link was followed.
#
#   tests/fleet/run_fleet.sh [--short|--full] BUILD_DIR
#
# --short (the default): the faulty appliances and two healthy ones, some
#   nine minutes; the control script's alert is not waited out to its
#   resolution, which its rule's fifteen-minute window puts past the run.
# --full: at least 20 appliances (FLEET_APPLIANCES), some 25 minutes, every
#   resolution waited for.
# Settings: FLEET_ONLY=ROLE,... plants only those roles' faults (beside the
# healthy appliances); FLEET_NET, the loopback /24 used (127.0.1);
# FLEET_SLACK, seconds allowed beyond each floor (30, times E2E_PACE);
# FLEET_FIGURES=FILE, the measured figures as tab-separated lines;
# FLEET_KEEP_LOGS=1 keeps the logs of a run that passed.
# Everything runs in a mount and pid namespace of its own: whatever way the
# run ends, its processes end and its mounts go with it; its own clean-up
# ends them first, and the script checks at the end that nothing is left.
set -u
mode=short
build=
for arg in "$@"; do
    case $arg in
    --short) mode=short ;;
    --full) mode=full ;;
    -h | --help)
        sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
    *) build=$arg ;;
    esac
done
[ -n "$build" ] || {
    echo "usage: run_fleet.sh [--short|--full] BUILD_DIR" >&2
    exit 2
}
build=$(cd "$build" && pwd) || exit 2
[ -x "$build/watchdog/varomgrmon" ] && [ -x "$build/jobrunner/varotasks" ] || {
    echo "no watchdog or job runner built in $build" >&2
    exit 2
}
# leftover_processes FOLDER: processes whose command line names FOLDER.
leftover_processes() {
    local file args
    for file in /proc/[0-9]*/cmdline; do
        mapfile -d '' args <"$file" 2>/dev/null || continue
        [[ "${args[*]}" == *"$1"* ]] && echo "${file%/cmdline}"
    done
    return 0
}
if [ -z "${FLEET_WORK:-}" ]; then
    # The run itself, in its namespaces; then, out here, whether it left
    # anything behind: its folder, or a process that names it.
    FLEET_WORK=$(mktemp -d /tmp/varo-fleet.XXXXXX) || exit 1
    export FLEET_WORK
    unshare --mount --propagation private --pid --fork --kill-child --mount-proc bash "$0" "$@"
    status=$?
    left=$(leftover_processes "$FLEET_WORK")
    if [ -e "$FLEET_WORK" ] || [ -n "$left" ]; then
        echo "fleet: FAIL: the run left behind its folder $FLEET_WORK or processes: $left" >&2
        rm -rf "$FLEET_WORK"
        exit 1
    fi
    exit "$status"
fi

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib/sandbox.sh"
source "$here/../e2e/lib/pg.sh"
source "$here/lib/fleet.sh"
source "$here/lib/roles.sh"
rules=${FLEET_RULES:-$PROJECT_ROOT/dist/prometheus/varo-health.rules.yml}
slack=$((${FLEET_SLACK:-30} * E2E_PACE))
work=$FLEET_WORK
logs=$(mktemp -d /tmp/varo-fleet-logs.XXXXXX)
export FLEET_LOGS=$logs
chmod 0755 "$work"
started=$SECONDS

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    fleet_stop_appliances
    fleet_stop_engine
    fleet_unmount
    rm -rf "$work"
    if [ "$status" -eq 0 ] && [ -z "${FLEET_KEEP_LOGS:-}" ]; then
        rm -rf "$logs"
    else
        echo "fleet: logs in $logs"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'echo "fleet: interrupted" >&2; exit 130' INT TERM

say() { printf '%s fleet: %s\n' "$(date +%T)" "$*"; }

# ---- the appliances ----

NAMES=()
declare -A ROLE=() EXPECT=() SHOW=() SHOW_MIN=() KIND=()
# add_appliance ROW: the next appliance, gwNN.
add_appliance() {
    local role alerts show show_min kind name alert
    read -r role alerts show show_min kind <<<"$1"
    name=$(printf 'gw%02d' $((${#NAMES[@]} + 1)))
    NAMES+=("$name")
    ROLE[$name]=$role
    EXPECT[$name]=
    SHOW_MIN[$name]=$show_min
    KIND[$name]=$kind
    [ "$alerts" != - ] || return 0
    for alert in ${alerts//,/ }; do
        EXPECT[$name]+="${EXPECT[$name]:+ }${alert%%:*}"
        SHOW[$name/${alert%%:*}]=$show
        [[ $alert != *:* ]] || SHOW[$name/${alert%%:*}]=${alert#*:}
    done
}
for row in "${FLEET_FAULT_ROWS[@]}"; do
    read -r role _ <<<"$row"
    [ -z "${FLEET_ONLY:-}" ] || [[ ,$FLEET_ONLY, == *,$role,* ]] || continue
    add_appliance "$row"
done
# Healthy appliances: two, or in the full run as many as make the fleet
# FLEET_APPLIANCES (20) strong.
healthy=2
if [ "$mode" = full ] && [ $((${FLEET_APPLIANCES:-20} - ${#NAMES[@]})) -gt "$healthy" ]; then
    healthy=$((${FLEET_APPLIANCES:-20} - ${#NAMES[@]}))
fi
for ((k = 0; k < healthy; k++)); do
    add_appliance "${FLEET_HEALTHY_ROWS[k % ${#FLEET_HEALTHY_ROWS[@]}]}"
done

# ---- start ----

say "the appliances:"
for name in "${NAMES[@]}"; do
    printf '  %s %-10s %-6s %s\n' "$name" "${ROLE[$name]}" "${KIND[$name]}" "${EXPECT[$name]:--}"
done

say "work folder $work, logs $logs"
mkdir -p "$work/tools"
cc -O -o "$work/tools/subreaper" "$E2E_ROOT/lib/subreaper.c" || fail "cannot build the subreaper"
cc -O -o "$work/tools/journal_listener" "$E2E_ROOT/lib/journal_listener.c" ||
    fail "cannot build the journal listener"
export FLEET_TOOLS=$work/tools FLEET_PG_TEMPLATE=$work/pg-template
pg_init "$FLEET_PG_TEMPLATE" || fail "no PostgreSQL cluster"
fleet_engine_start "$work" "$logs" "$rules" "${NAMES[@]}"
say "Prometheus $PROMETHEUS_URL/alerts, Alertmanager $ALERTMANAGER_URL/#/alerts"
i=0
for name in "${NAMES[@]}"; do
    i=$((i + 1))
    fleet_appliance_prepare "$name" "$work" "${KIND[$name]}"
    fleet_exporter_start "$name" "$i" "$logs"
done
for name in "${NAMES[@]}"; do
    fleet_appliance_start "$name" "${ROLE[$name]}" "${KIND[$name]}" "$build" "$logs"
done

# all_ready: every appliance is up; fails the run when one has ended.
all_ready() {
    local name
    for name in "${NAMES[@]}"; do
        appliance_alive "$name" || fail "$name ended: $(tail -n 5 "$logs/$name.log")"
        appliance_ready "$name" || return 1
    done
}
wait_until 240 all_ready || fail "not every appliance came up"
say "${#NAMES[@]} appliances up after $((SECONDS - started)) s"

# seen_everywhere PROMQL: the query gives a sample for every appliance.
seen_everywhere() { [ "$(prometheus_count "$1")" -eq "${#NAMES[@]}" ]; }
for query in 'up{job="varo"} == 1' varomgrmon_passes_total varotasks_last_run_start_timestamp_seconds; do
    wait_until 120 seen_everywhere "$query" ||
        fail "not every appliance shows $query ($(prometheus_count "$query") of ${#NAMES[@]})"
done
firing=$(fleet_view prometheus-alerts "$PROMETHEUS_URL" | awk -F'\t' '$3 == "firing"')
[ -z "$firing" ] || fail "alerts firing before any fault: $firing"
cost_series=$(prometheus_own prometheus_tsdb_head_series)
cost_samples=$(prometheus_own prometheus_tsdb_head_samples_appended_total)
cost_at=$(date +%s)
fleet_view query "$PROMETHEUS_URL" 'count by (instance) ({job="varo"})' >"$work/series-by-instance"
fleet_view query "$PROMETHEUS_URL" 'scrape_samples_scraped' >"$work/samples-by-instance"
fleet_view tsdb "$PROMETHEUS_URL" >"$work/tsdb-baseline"

# ---- the faults, all at once ----

declare -A FAULT_SEQ=() FAULT_AT=() MEND_SEQ=() MEND_SENT=() MEND_AT=() ARRIVED=() RESOLVED=()
declare -A DAILY_SEQ=()
FAULTY=()
for name in "${NAMES[@]}"; do
    if [ "${ROLE[$name]}" = healthy ]; then
        fleet_send "$name" daily_restart
        DAILY_SEQ[$name]=$SENT
    else
        FAULTY+=("$name")
        fleet_send "$name" fault
        FAULT_SEQ[$name]=$SENT
    fi
done
t0=$(date +%s)
say "faults planted on ${FAULTY[*]}"

# floor NAME ALERT / lower NAME ALERT: the latest and earliest arrival, in
# seconds after the fault.
floor() {
    echo $((SHOW[$1/$2] + FLEET_FOR[$2] + FLEET_SCRAPE_INTERVAL + FLEET_EVALUATION_INTERVAL + FLEET_GROUP_WAIT))
}
lower() { echo $((SHOW_MIN[$1] + FLEET_FOR[$2])); }
# resolve_required ALERT: a resolved notification is waited for.
resolve_required() {
    [ "$mode" = full ] || [ "$1" != VaroControlScriptAtBound ]
}
resolve_limit() { echo "${FLEET_RESOLVE_LIMIT[$1]:-$FLEET_RESOLVE_DEFAULT}"; }

# expected NAME ALERT: the alert is one that must arrive for that appliance.
expected() { [ -n "${ROLE[$1]:-}" ] && [[ " ${EXPECT[$1]} " == *" $2 "* ]]; }

# answer_epoch NAME SEQ: the time in an "ok EPOCH" answer, in EPOCH; empty
# while there is none. Fails the run on a failed command.
answer_epoch() {
    local answer
    answer=$(fleet_answer "$1" "$2")
    EPOCH=
    if [ -z "$answer" ]; then
        appliance_alive "$1" || fail "$1 ended: $(tail -n 5 "$logs/$1.log")"
        return 0
    fi
    [[ $answer == ok\ * ]] || fail "$1: $answer"
    EPOCH=${answer#ok }
}

seen_notes=0
# take_notifications: the receiver's new lines, checked and noted.
take_notifications() {
    local received status alert instance severity summary key
    local -a lines
    mapfile -t lines < <(fleet_view notifications "$FLEET_RECORD")
    while [ "$seen_notes" -lt "${#lines[@]}" ]; do
        IFS=$'\t' read -r received status alert instance severity summary <<<"${lines[$seen_notes]}"
        seen_notes=$((seen_notes + 1))
        printf '  +%4ss %s %-8s %s (%s): %s\n' $((received - t0)) "$instance" "${status^^}" \
            "$alert" "$severity" "$summary"
        expected "$instance" "$alert" || fail "unexpected notification: $alert for $instance ($status)"
        key=$instance/$alert
        if [ "$status" = firing ]; then
            [ -n "${ARRIVED[$key]:-}" ] || ARRIVED[$key]=$received
        elif [ "$status" = resolved ]; then
            [ -n "${MEND_SENT[$instance]:-}" ] || fail "$alert for $instance resolved before its mend"
            [ -n "${RESOLVED[$key]:-}" ] || RESOLVED[$key]=$received
        fi
    done
}

# views_expected: neither Prometheus nor Alertmanager shows an alert firing
# that is not expected.
views_expected() {
    local alert instance state
    while IFS=$'\t' read -r alert instance state; do
        [ "$state" = firing ] || continue
        expected "$instance" "$alert" || fail "Prometheus shows $alert firing for $instance"
    done < <(fleet_view prometheus-alerts "$PROMETHEUS_URL")
    while IFS=$'\t' read -r alert instance state; do
        expected "$instance" "$alert" || fail "Alertmanager shows $alert ($state) for $instance"
    done < <(fleet_view alertmanager-alerts "$ALERTMANAGER_URL")
}

# shown_in_views NAME: each of the appliance's alerts is firing in
# Prometheus and active in Alertmanager.
shown_in_views() {
    local alert
    for alert in ${EXPECT[$1]}; do
        fleet_view prometheus-alerts "$PROMETHEUS_URL" | grep -q -x -F "$alert	$1	firing" ||
            fail "$alert arrived for $1 but Prometheus does not show it firing"
        fleet_view alertmanager-alerts "$ALERTMANAGER_URL" | grep -q -x -F "$alert	$1	active" ||
            fail "$alert arrived for $1 but Alertmanager does not show it active"
    done
}

# step_appliance NAME: its fault's answer, its alerts' arrivals checked
# against their floors, its mend once all have arrived, its resolutions.
# Returns 0 once nothing is left to wait for.
step_appliance() {
    local name=$1 alert key delay now pending=0
    now=$(date +%s)
    if [ -z "${FAULT_AT[$name]:-}" ]; then
        answer_epoch "$name" "${FAULT_SEQ[$name]}"
        FAULT_AT[$name]=$EPOCH
        [ -n "$EPOCH" ] || {
            ((now - t0 < 180 * E2E_PACE)) || fail "$name: its fault was not planted"
            return 1
        }
    fi
    for alert in ${EXPECT[$name]}; do
        key=$name/$alert
        if [ -z "${ARRIVED[$key]:-}" ]; then
            ((now - FAULT_AT[$name] <= $(floor "$name" "$alert") + slack)) ||
                fail "$alert for $name not arrived $((now - FAULT_AT[$name])) s after its fault (floor $(floor "$name" "$alert") s)"
            pending=1
            continue
        fi
        delay=$((ARRIVED[$key] - FAULT_AT[$name]))
        ((delay >= $(lower "$name" "$alert"))) ||
            fail "$alert for $name arrived $delay s after its fault, before its for: allows ($(lower "$name" "$alert") s)"
        ((delay <= $(floor "$name" "$alert") + slack)) ||
            fail "$alert for $name arrived $delay s after its fault (floor $(floor "$name" "$alert") s, slack $slack s)"
    done
    [ "$pending" -eq 0 ] || return 1
    if [ -z "${MEND_SEQ[$name]:-}" ]; then
        shown_in_views "$name"
        fleet_send "$name" mend
        MEND_SEQ[$name]=$SENT
        MEND_SENT[$name]=$(date +%s)
        return 1
    fi
    if [ -z "${MEND_AT[$name]:-}" ]; then
        answer_epoch "$name" "${MEND_SEQ[$name]}"
        MEND_AT[$name]=$EPOCH
        [ -n "$EPOCH" ] || return 1
        say "$name mended"
    fi
    for alert in ${EXPECT[$name]}; do
        key=$name/$alert
        resolve_required "$alert" || continue
        [ -z "${RESOLVED[$key]:-}" ] || continue
        ((now - MEND_SENT[$name] <= $(resolve_limit "$alert") + slack)) ||
            fail "$alert for $name not resolved $((now - MEND_SENT[$name])) s after its mend"
        pending=1
    done
    [ "$pending" -eq 0 ]
}

# step_fleet: one look at everything; returns 0 once all is done.
step_fleet() {
    local name done=0
    engine_alive || fail "a process of the engine or an exporter ended (logs in $logs)"
    take_notifications
    views_expected
    for name in "${FAULTY[@]}"; do
        step_appliance "$name" || done=1
    done
    for name in "${!DAILY_SEQ[@]}"; do
        answer_epoch "$name" "${DAILY_SEQ[$name]}"
        [ -n "$EPOCH" ] || done=1
    done
    return "$done"
}

last_status=$SECONDS
until step_fleet; do
    if ((SECONDS - last_status >= 120)); then
        last_status=$SECONDS
        say "$(printf '%s\n' "${ARRIVED[@]}" | grep -c .) alerts arrived, $(printf '%s\n' "${RESOLVED[@]}" | grep -c .) resolved; $PROMETHEUS_URL/alerts, $ALERTMANAGER_URL/#/alerts"
    fi
    sleep 2
done
say "every expected alert arrived and every mended one was resolved, $(($(date +%s) - t0)) s after the faults"

# ---- the end state ----

# In the three views now: only the alerts whose resolution is not waited for.
left=()
for name in "${FAULTY[@]}"; do
    for alert in ${EXPECT[$name]}; do
        resolve_required "$alert" || left+=("$alert	$name")
    done
done
left_text=$(printf '%s\n' "${left[@]}" | grep . | sort)
expect_eq "alerts firing in Prometheus at the end" "$left_text" \
    "$(fleet_view prometheus-alerts "$PROMETHEUS_URL" | awk -F'\t' '$3 == "firing" {print $1 "\t" $2}' | sort)"
expect_eq "alerts active in Alertmanager at the end" "$left_text" \
    "$(fleet_view alertmanager-alerts "$ALERTMANAGER_URL" | awk -F'\t' '$3 == "active" {print $1 "\t" $2}' | sort)"
# The receiver: for each expected alert one firing notification and one
# resolved (none where its resolution was not waited for); nothing else.
counts=$(fleet_view notifications "$FLEET_RECORD" | awk -F'\t' '{print $4 "\t" $3 "\t" $2}' | sort | uniq -c |
    awk '{print $2 "\t" $3 "\t" $4 "\t" $1}')
wanted=$(for name in "${FAULTY[@]}"; do
    for alert in ${EXPECT[$name]}; do
        printf '%s\t%s\tfiring\t1\n' "$name" "$alert"
        resolve_required "$alert" && printf '%s\t%s\tresolved\t1\n' "$name" "$alert"
    done
done | sort)
expect_eq "notifications at the receiver (instance, alert, status, count)" "$wanted" "$counts"

# Checks inside the appliances (planted links, the long recovery, the full
# folder), and what the monitoring saw of them.
for name in "${NAMES[@]}"; do
    fleet_command "$name" check 60
done
for name in "${NAMES[@]}"; do
    case ${ROLE[$name]} in
    slow)
        waited=$(prometheus_value "sum_over_time(varomgrmon_waiting{instance=\"$name\",command=\"S99MANAGER\"}[1h])")
        [ "${waited%.*}" -ge 10 ] 2>/dev/null ||
            fail "$name: the 3-minute restart was not seen waited for (samples with varomgrmon_waiting=1: ${waited:-none})"
        ;;
    fullfs)
        skipped=$(prometheus_value "max_over_time(varomgrmon_metrics_writes_skipped_total{instance=\"$name\"}[1h])")
        [ "${skipped%.*}" -ge 1 ] 2>/dev/null || fail "$name: no skipped write shown (${skipped:-none})"
        ;;
    esac
done

# ---- figures ----

figures=$work/figures
{
    for name in "${FAULTY[@]}"; do
        for alert in ${EXPECT[$name]}; do
            key=$name/$alert
            resolved=-
            [ -z "${RESOLVED[$key]:-}" ] || resolved=$((RESOLVED[$key] - MEND_SENT[$name]))
            printf 'alert\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${ROLE[$name]}" "$alert" \
                $((ARRIVED[$key] - FAULT_AT[$name])) "$(floor "$name" "$alert")" "$resolved"
        done
    done
    now=$(date +%s)
    samples_now=$(prometheus_own prometheus_tsdb_head_samples_appended_total)
    printf 'cost\tappliances\t%s\n' "${#NAMES[@]}"
    printf 'cost\thead_series_baseline\t%s\n' "$cost_series"
    printf 'cost\thead_series_end\t%s\n' "$(prometheus_own prometheus_tsdb_head_series)"
    printf 'cost\ttsdb_head_series_baseline\t%s\n' "$(awk -F'\t' '$1 == "head_series" {print $2}' "$work/tsdb-baseline")"
    printf 'cost\tsamples_per_second_run\t%s\n' \
        "$(awk -v a="$cost_samples" -v b="$samples_now" -v s=$((now - cost_at)) 'BEGIN {printf "%.1f", (b - a) / s}')"
    printf 'cost\tseconds_measured\t%s\n' $((now - cost_at))
    awk -F'\t' '{print "cost\tseries_of\t" $1 "\t" $2}' "$work/series-by-instance"
    awk -F'\t' '{print "cost\tscraped_samples_of\t" $1 "\t" $2}' "$work/samples-by-instance"
} >"$figures"
[ -z "${FLEET_FIGURES:-}" ] || cp "$figures" "$FLEET_FIGURES"

echo
printf '%-5s %-10s %-30s %10s %7s %9s %9s\n' appl role alert "notified" floor "at least" resolved
awk -F'\t' '$1 == "alert"' "$figures" | while IFS=$'\t' read -r _ name role alert delay floor_s resolved; do
    [ "$resolved" = - ] && resolved="not waited" || resolved="$resolved s"
    printf '%-5s %-10s %-30s %8s s %5s s %7s s %9s\n' "$name" "$role" "$alert" "$delay" "$floor_s" \
        "$(lower "$name" "$alert")" "$resolved"
done
echo
echo "What arrived at the receiver, first notification of each:"
for name in "${FAULTY[@]}"; do
    for alert in ${EXPECT[$name]}; do
        fleet_view describe "$FLEET_RECORD" "$alert" "$name" firing | sed 's/^/  /'
    done
done
series_per=$(awk -F'\t' '{s += $2; n++} END {if (n) printf "%.0f", s / n}' "$work/series-by-instance")
say "per appliance: $series_per series, $(awk -v s="$series_per" -v i=$FLEET_SCRAPE_INTERVAL 'BEGIN {printf "%.2f", s / i}') samples/s at a ${FLEET_SCRAPE_INTERVAL} s scrape"
say "PASS: ${#NAMES[@]} appliances, ${#ARRIVED[@]} alerts, $((SECONDS - started)) s"
