#!/bin/bash
# Figures of the fleet (tests/fleet/run_fleet.sh) on the real clock:
#   - for each alert, the time from its fault to its notification at the
#     receiver beside its floor (the fault's own time to show, the rule's
#     for:, a scrape interval, an evaluation interval and Alertmanager's group
#     wait), and from the mend to the resolved notification;
#   - the cost of one appliance to the fleet's Prometheus at a 15 s scrape:
#     its series (count by instance, at the steady state before the faults),
#     the samples of one scrape (scrape_samples_scraped and the five series
#     every scrape adds), and so its samples per second; beside them the
#     head's series (prometheus_tsdb_head_series and /api/v1/status/tsdb) and
#     the samples appended per second over the run, divided by the fleet;
#     from these, the cost of 10,000 appliances;
#   - what a node exporter with Debian's default collectors serves on this
#     machine, which a real appliance's exporter would add to its textfile
#     series.
# Run as root from the tree's root: bench/fleet_figures.sh BUILD_DIR [--short|--full]
# (the fleet's own settings apply, FLEET_NET among them).
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fleet_figures.sh BUILD_DIR [--short|--full]}
mode=${2:---short}
figures=$(mktemp /tmp/varo-fleet-figures.XXXXXX)
exporter=
cleanup() {
    [ -z "$exporter" ] || { kill -TERM "$exporter" 2>/dev/null; wait "$exporter" 2>/dev/null; }
    rm -f "$figures"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

FLEET_FIGURES=$figures "$here/../tests/fleet/run_fleet.sh" "$mode" "$build" || exit 1

cost() { awk -F'\t' -v k="$1" '$1 == "cost" && $2 == k {print $3; exit}' "$figures"; }
appliances=$(cost appliances)
scrape=15

echo
commit=$(git -C "$here/.." rev-parse --short HEAD 2>/dev/null) || commit="(not a git tree)"
echo "Fault to notification, $(date +%F), $commit"
echo
echo "| appliance | fault | alert | notified after | floor | resolved after the mend |"
echo "|---|---|---|---|---|---|"
awk -F'\t' '$1 == "alert" {printf "| %s | %s | %s | %s s | %s s | %s |\n", $2, $3, $4, $5, $6, ($7 == "-" ? "not waited for" : $7 " s")}' "$figures"

series=$(awk -F'\t' '$1 == "cost" && $2 == "series_of" {s += $4; n++} END {printf "%.0f", s / n}' "$figures")
min_series=$(awk -F'\t' '$1 == "cost" && $2 == "series_of" {if (m == "" || $4 < m) m = $4} END {print m}' "$figures")
max_series=$(awk -F'\t' '$1 == "cost" && $2 == "series_of" {if ($4 > m) m = $4} END {print m}' "$figures")
scraped=$(awk -F'\t' '$1 == "cost" && $2 == "scraped_samples_of" {s += $4; n++} END {printf "%.1f", s / n}' "$figures")
per_scrape=$(awk -v s="$scraped" 'BEGIN {printf "%.1f", s + 5}')
per_second=$(awk -v s="$per_scrape" -v i=$scrape 'BEGIN {printf "%.2f", s / i}')
run_rate=$(cost samples_per_second_run)
run_per=$(awk -v r="$run_rate" -v n="$appliances" 'BEGIN {printf "%.2f", r / n}')

echo
echo "Cost to Prometheus, $appliances appliances, ${scrape} s scrape"
echo
echo "| figure | one appliance | 10,000 appliances |"
echo "|---|---|---|"
printf '| series (count by instance; fewest %s, most %s) | %s | %s |\n' "$min_series" "$max_series" \
    "$series" "$((series * 10000))"
printf '| samples a scrape (textfile %s, plus the 5 of every target) | %s | %s |\n' "$scraped" \
    "$per_scrape" "$(awk -v s="$per_scrape" 'BEGIN {printf "%.0f", s * 10000}')"
printf '| samples per second | %s | %s |\n' "$per_second" \
    "$(awk -v s="$per_second" 'BEGIN {printf "%.0f", s * 10000}')"
printf '| samples appended per second over the run (%s s), by appliance | %s | %s |\n' \
    "$(cost seconds_measured)" "$run_per" "$(awk -v s="$run_per" 'BEGIN {printf "%.0f", s * 10000}')"
echo
echo "Head series of the whole fleet before the faults: $(cost head_series_baseline)" \
    "(prometheus_tsdb_head_series), $(cost tsdb_head_series_baseline) (/api/v1/status/tsdb);" \
    "at the end $(cost head_series_end)."

# A node exporter with every default collector, as an appliance would run
# it, on an address of the fleet's network that no appliance takes.
address=${FLEET_NET:-127.0.1}.253
prometheus-node-exporter --web.listen-address="$address:9100" \
    --collector.textfile.directory=/nonexistent </dev/null >/dev/null 2>&1 &
exporter=$!
for _ in $(seq 50); do
    curl -sf -o /dev/null "http://$address:9100/metrics" && break
    sleep 0.1
done
defaults=$(curl -sf "http://$address:9100/metrics" | grep -c -v '^#')
with=$((defaults + ${per_scrape%.*}))
echo
echo "A node exporter with Debian's default collectors serves $defaults samples a scrape here;"
echo "with them an appliance costs about $with series and samples a scrape," \
    "$(awk -v s=$with -v i=$scrape 'BEGIN {printf "%.1f", s / i}') samples a second;" \
    "10,000 such appliances $((with * 10000)) series," \
    "$(awk -v s=$with -v i=$scrape 'BEGIN {printf "%.0f", s * 10000 / i}') samples a second."
