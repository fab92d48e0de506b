#!/bin/bash
# The 32-bit system tests, inside the i386 guest (run_guest.sh boots it and
# hands this in): the programs as the appliance runs them, on a real 32-bit
# kernel, with the guest's own systemd, journal and cron, no emulator.
#
# Usage: main.sh HANDIN PART...
#   HANDIN  the unpacked hand-in: tree/ (this project's files),
#           packages/i386/*.deb, build/sandbox/ (the i386 stand-in manager
#           and sleep shim, which no package ships)
#   PART    one of, run in this order whatever the order given:
#     arch       the kernel and the programs are 32-bit, /proc/PID/exe is real
#     lifecycle  the packages' life cycle (tests/package/lifecycle_lib.sh)
#     journal    the watchdog's lines in the guest's journal
#     footprint  memory of the watchdog and of the job runner (bench/)
#     e2e[:FILTER]  the end-to-end scenarios (tests/e2e/run-all.sh) against
#                the installed programs, those whose name holds FILTER (a
#                comma-separated FILTER list runs each share in turn)
#     cron       the job runner started by cron at the top of the hour, an
#                old run replaced after an upgrade, and
#                across a daylight-saving change (moves the clock: last)
# Each part prints its checks and figures, then "PASS part" or "FAIL part";
# the last line counts them. Files worth keeping go to $VARO_OUT.
set -u
handin=$(cd "${1:?usage: main.sh HANDIN PART...}" && pwd)
shift
project=$handin/tree
here=$project/tests/system/inside
out=${VARO_OUT:-/var/tmp/varo-out}
mkdir -p "$out"
source "$project/tests/e2e/lib/common.sh"
source "$here/parts.sh"

declare -A wanted=()
e2e_filters=()
for part in "$@"; do
    case $part in
    e2e:*)
        wanted[e2e]=1
        # shellcheck disable=SC2034 # read by part_e2e (parts.sh)
        IFS=, read -r -a e2e_filters <<<"${part#e2e:}"
        ;;
    arch | lifecycle | journal | footprint | e2e | cron) wanted[$part]=1 ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
    esac
done

passed=0 failed=0
# Seconds since boot: the cron part sets the clock, which bash's SECONDS follows.
uptime_s() { cut -d. -f1 /proc/uptime; }
# run_part NAME: runs part_NAME in a subshell of its own and counts it.
run_part() {
    local name=$1 started
    [ -n "${wanted[$name]:-}" ] || return 0
    started=$(uptime_s)
    echo "== $name"
    if (part_"$name"); then
        echo "PASS $name ($(($(uptime_s) - started)) s)"
        passed=$((passed + 1))
    else
        echo "FAIL $name ($(($(uptime_s) - started)) s)"
        failed=$((failed + 1))
    fi
}

run_part arch
run_part lifecycle
# The later parts need the packages installed and the watchdog running.
if [ -n "${wanted[journal]:-}${wanted[footprint]:-}${wanted[e2e]:-}${wanted[cron]:-}" ]; then
    install_packages || { echo "FAIL install"; failed=$((failed + 1)); }
fi
run_part journal
run_part footprint
run_part e2e
run_part cron
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
