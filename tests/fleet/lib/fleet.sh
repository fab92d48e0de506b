# shellcheck shell=bash
# The fleet's host side (sourced by run_fleet.sh): the monitoring engine
# (Prometheus with the shipped rules, Alertmanager, the webhook receiver),
# one node exporter per appliance, and the appliances themselves, each in a
# sandbox of its own (appliance.sh), commanded through files.
#
# Addresses: appliance I's node exporter on $FLEET_NET.I:9100; Prometheus,
# Alertmanager and the receiver on $FLEET_NET.254, ports 9090, 9093 and
# 9095. FLEET_NET is a /24 of the loopback network, 127.0.1 unless set.

[ -z "${_VARO_LIB_FLEET:-}" ] || return 0
_VARO_LIB_FLEET=1
FLEET_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$FLEET_HERE/../e2e/lib/common.sh"

FLEET_NET=${FLEET_NET:-127.0.1}
FLEET_ENGINE=$FLEET_NET.254
PROMETHEUS_URL=http://$FLEET_ENGINE:9090
ALERTMANAGER_URL=http://$FLEET_ENGINE:9093
RECEIVER_URL=http://$FLEET_ENGINE:9095
FLEET_SCRAPE_INTERVAL=15
FLEET_EVALUATION_INTERVAL=15
FLEET_GROUP_WAIT=10
# How soon Alertmanager sends a group's next notification (its resolution):
# short, so that a resolved alert is told within half a minute.
FLEET_GROUP_INTERVAL=30
FLEET_PIDS=()      # the engine's and the exporters' processes
FLEET_MOUNTS=()    # file systems mounted for appliances
declare -A APP_PID=() APP_FOLDER=() APP_SEQ=()

fleet_view() { python3 "$FLEET_HERE/fleet_view.py" "$@"; }

# address_free ADDRESS PORT: nothing listens there (nor on every address).
address_free() {
    ! ss -Hltn | awk '{print $4}' | grep -q -x -e "$1:$2" -e "0.0.0.0:$2" -e "\*:$2" -e "\[::\]:$2"
}

# answers URL: an HTTP server answers at URL.
answers() { curl -sf -o /dev/null --max-time 2 "$1"; }

# fleet_spawn LOG COMMAND...: a process of the engine, in the background.
fleet_spawn() {
    local log=$1
    shift
    "$@" </dev/null >>"$log" 2>&1 &
    FLEET_PIDS+=($!)
}

# fleet_engine_start WORK LOGS RULES NAMES...: Prometheus scraping the node
# exporter of each appliance named (in order: the first at $FLEET_NET.1),
# with RULES, sending to Alertmanager, which sends every group
# (alertname, instance) to the receiver. The receiver's record is
# $WORK/notifications.jsonl.
fleet_engine_start() {
    local work=$1 logs=$2 rules=$3
    shift 3
    local port
    for port in 9090 9093 9095; do
        address_free "$FLEET_ENGINE" "$port" ||
            fail "$FLEET_ENGINE:$port is taken (another fleet? set FLEET_NET)"
    done
    fleet_prometheus_config "$rules" "$@" >"$work/prometheus.yml"
    fleet_alertmanager_config >"$work/alertmanager.yml"
    FLEET_RECORD=$work/notifications.jsonl
    : >"$FLEET_RECORD"
    fleet_spawn "$logs/receiver.log" python3 "$FLEET_HERE/receiver.py" "$FLEET_ENGINE" 9095 "$FLEET_RECORD"
    fleet_spawn "$logs/alertmanager.log" prometheus-alertmanager \
        --config.file="$work/alertmanager.yml" --storage.path="$work/alertmanager" \
        --web.listen-address="$FLEET_ENGINE:9093" --cluster.listen-address= --log.level=warn
    fleet_spawn "$logs/prometheus.log" prometheus --config.file="$work/prometheus.yml" \
        --storage.tsdb.path="$work/prometheus" --web.listen-address="$FLEET_ENGINE:9090" \
        --log.level=warn
    wait_until 60 answers "$RECEIVER_URL/" || fail "the receiver did not start"
    wait_until 60 answers "$ALERTMANAGER_URL/-/ready" || fail "Alertmanager did not start"
    wait_until 60 answers "$PROMETHEUS_URL/-/ready" || fail "Prometheus did not start"
}

fleet_prometheus_config() {
    local rules=$1 name i=0
    shift
    cat <<EOF
global:
  scrape_interval: ${FLEET_SCRAPE_INTERVAL}s
  evaluation_interval: ${FLEET_EVALUATION_INTERVAL}s
rule_files:
  - $rules
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['$FLEET_ENGINE:9093']
scrape_configs:
  - job_name: varo
    static_configs:
EOF
    for name in "$@"; do
        i=$((i + 1))
        printf "      - targets: ['%s:9100']\n        labels: {instance: %s}\n" "$FLEET_NET.$i" "$name"
    done
}

fleet_alertmanager_config() {
    cat <<EOF
route:
  receiver: fleet
  group_by: [alertname, instance]
  group_wait: ${FLEET_GROUP_WAIT}s
  group_interval: ${FLEET_GROUP_INTERVAL}s
  repeat_interval: 24h
receivers:
  - name: fleet
    webhook_configs:
      - url: '$RECEIVER_URL/'
        send_resolved: true
EOF
}

# fleet_exporter_start NAME INDEX LOGS: the appliance's node exporter, only
# its textfile collector, on $FLEET_NET.INDEX:9100.
fleet_exporter_start() {
    local address=$FLEET_NET.$2
    address_free "$address" 9100 || fail "$address:9100 is taken (another fleet? set FLEET_NET)"
    fleet_spawn "$3/exporter-$1.log" prometheus-node-exporter --web.listen-address="$address:9100" \
        --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="${APP_FOLDER[$1]}/metrics" \
        --web.disable-exporter-metrics --log.level=warn
}

# fleet_appliance_prepare NAME WORK KIND: the appliance's folder on the
# host; KIND "tmpfs" makes its metrics folder a small file system of its own.
fleet_appliance_prepare() {
    local folder=$2/app/$1
    mkdir -p "$folder/metrics" "$folder/ctl" "$folder/pg"
    chmod 0755 "$2/app" "$folder" "$folder/pg"
    if [ "$3" = tmpfs ]; then
        mount -t tmpfs -o size=256k,mode=0755 "fleet-$1" "$folder/metrics" ||
            fail "no small file system for $1"
        FLEET_MOUNTS+=("$folder/metrics")
    fi
    APP_FOLDER[$1]=$folder
    APP_SEQ[$1]=0
}

# fleet_appliance_start NAME ROLE LINKS BUILD LOGS: the appliance's sandbox,
# in the background.
fleet_appliance_start() {
    local name=$1 role=$2 links=$3 build=$4 logs=$5
    [ "$links" = links ] || links=
    VARO_BIN_DIR=$build bash -c 'source "$1"; shift; sandbox_enter "$@"' _ \
        "$FLEET_HERE/../e2e/lib/sandbox.sh" "$FLEET_HERE/appliance.sh" \
        "$name" "$role" "${APP_FOLDER[$name]}" $links </dev/null >>"$logs/$name.log" 2>&1 &
    APP_PID[$name]=$!
}

appliance_ready() { [ -e "${APP_FOLDER[$1]}/ctl/ready" ]; }
appliance_alive() { process_running "${APP_PID[$1]}"; }

# fleet_send NAME WORD: gives the appliance a command; its number in SENT.
fleet_send() {
    local n=$((APP_SEQ[$1] + 1)) ctl=${APP_FOLDER[$1]}/ctl
    APP_SEQ[$1]=$n
    echo "$2" >"$ctl/.cmd.$n"
    mv "$ctl/.cmd.$n" "$ctl/cmd.$n"
    SENT=$n
}

# fleet_answer NAME N: the answer to command N, or nothing yet.
fleet_answer() {
    cat "${APP_FOLDER[$1]}/ctl/done.$2" 2>/dev/null
}

# fleet_command NAME WORD [SECONDS]: a command, waited for; fails the run
# unless its answer is "ok ...".
fleet_command() {
    local answer
    fleet_send "$1" "$2"
    wait_until "${3:-120}" answered "$1" "$SENT" || fail "$1: no answer to $2"
    answer=$(fleet_answer "$1" "$SENT")
    [[ $answer == ok* ]] || fail "$1: $2: ${answer:-ended without an answer}"
}
answered() { [ -n "$(fleet_answer "$1" "$2")" ] || ! appliance_alive "$1"; }

# fleet_stop_appliances: each appliance ends (and everything in it); one
# that does not within seconds is killed.
fleet_stop_appliances() {
    local name
    for name in "${!APP_PID[@]}"; do
        [ -d "${APP_FOLDER[$name]}/ctl" ] && appliance_alive "$name" && fleet_send "$name" end
    done
    for name in "${!APP_PID[@]}"; do
        wait_until 20 process_ended "${APP_PID[$name]}" || kill_tree "${APP_PID[$name]}"
        wait "${APP_PID[$name]}" 2>/dev/null
    done
}

# engine_alive: every process of the engine and every exporter still runs.
engine_alive() {
    local pid
    for pid in "${FLEET_PIDS[@]}"; do
        process_running "$pid" || return 1
    done
}

# fleet_stop_engine: the engine's processes end (SIGTERM, then SIGKILL).
fleet_stop_engine() {
    local pid
    for pid in "${FLEET_PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${FLEET_PIDS[@]}"; do
        wait_until 10 process_ended "$pid" || kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    FLEET_PIDS=()
}

fleet_unmount() {
    local mount
    for mount in "${FLEET_MOUNTS[@]}"; do
        umount "$mount" 2>/dev/null || umount -l "$mount"
    done
    FLEET_MOUNTS=()
}

# prometheus_value PROMQL: the query's first value, or nothing.
prometheus_value() {
    fleet_view query "$PROMETHEUS_URL" "$1" 2>/dev/null | head -n 1 | cut -f 2
}

# prometheus_count PROMQL: how many samples the query gives.
prometheus_count() {
    fleet_view query "$PROMETHEUS_URL" "$1" 2>/dev/null | grep -c .
}

# prometheus_own METRIC: a metric of Prometheus's own, from its /metrics,
# summed over its label sets (the samples appended are counted by type).
prometheus_own() {
    curl -sf --max-time 5 "$PROMETHEUS_URL/metrics" |
        awk -v m="$1" '$1 == m || index($1, m "{") == 1 {s += $2; n++} END {if (n) printf "%.0f\n", s}'
}
