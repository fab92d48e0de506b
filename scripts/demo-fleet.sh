#!/bin/bash
# The fleet demo: a dozen appliances on this machine, each in a sandbox of
# its own with the real watchdog and job runner on the real clock, watched
# by one Prometheus with the shipped alert rules and one Alertmanager, with
# a fault planted on most of them at once (tests/fleet/run_fleet.sh --short).
# Each notification is printed as it arrives at the webhook receiver, with
# its time since the faults; every two minutes the addresses of Prometheus's
# and Alertmanager's own web pages are printed again: open them while it
# runs. It takes some nine minutes and ends with each alert's time beside
# its floor and the notifications as they looked.
#
#   scripts/demo-fleet.sh [BUILD_DIR]     (build/release unless given)
#
# Builds BUILD_DIR first when it holds no programs. Run as root, after
# scripts/install-deps.sh. Ctrl-C ends everything it started.
set -u
cd "$(dirname "$0")/.." || exit 1
build=${1:-build/release}
if [ ! -x "$build/watchdog/varomgrmon" ] || [ ! -x "$build/jobrunner/varotasks" ]; then
    echo "==> Building $build"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
        cmake --build "$build" -j2 >/dev/null || exit 1
fi
net=${FLEET_NET:-127.0.1}
echo "==> The fleet: open http://$net.254:9090/alerts (Prometheus) and"
echo "    http://$net.254:9093/#/alerts (Alertmanager) while it runs."
exec tests/fleet/run_fleet.sh --short "$build"
