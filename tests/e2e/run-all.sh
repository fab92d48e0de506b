#!/bin/bash
# Runs every end-to-end scenario (tests/e2e/*/test_*.sh) against the binaries
# in BIN_DIR, each in its own sandbox, and prints one PASS/FAIL line each and a
# closing count. Usage: run-all.sh BIN_DIR [NAME_FILTER]
# BIN_DIR may hold a 32-bit (i386) build; see lib/foreign_build.sh.
#
# E2E_JOBS (default 1) scenarios run side by side. Most of a scenario's time
# is spent waiting for an accelerated clock, so two share a machine well; a
# scenario that measures the machine itself (a soak) says "# e2e: alone" in
# its text and runs with no other scenario of this run beside it.
set -u
bin_dir=$(cd "${1:?usage: run-all.sh BIN_DIR [FILTER]}" && pwd)
filter=${2:-}
jobs=${E2E_JOBS:-1}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/sandbox.sh"
source "$here/lib/foreign_build.sh"
logs=$(mktemp -d /tmp/varo-e2e.XXXXXX)
foreign_build_prepare "$bin_dir" "$logs/host-tools" || exit 1
[ -z "${VARO_EMULATOR:-}" ] || echo "programs of $bin_dir run through $VARO_EMULATOR"

# run_scenario PATH NAME: runs one scenario and leaves its verdict in a file.
run_scenario() {
    local scenario=$1 name=$2 log=$logs/${2//\//_}.log start=$SECONDS verdict
    if VARO_BIN_DIR=$bin_dir timeout --kill-after=10 $((600 * E2E_PACE)) bash -c 'source "$1"; sandbox_enter "$2"' _ \
        "$here/lib/sandbox.sh" "$scenario" </dev/null >"$log" 2>&1; then
        verdict=PASS
    else
        verdict=FAIL
    fi
    printf '%s %s %s\n' "$verdict" "$name" $((SECONDS - start)) >"$log.verdict"
}

# report NAME: prints a finished scenario's line, and its log's end on failure.
report() {
    local log=$logs/${1//\//_}.log verdict name seconds
    read -r verdict name seconds <"$log.verdict"
    if [ "$verdict" = PASS ]; then
        printf 'PASS %-50s %4ss\n' "$name" "$seconds"
    else
        printf 'FAIL %-50s %4ss (log: %s)\n' "$name" "$seconds" "$log"
        tail -n 30 "$log" | sed 's/^/    /'
    fi
}

declare -A running=()  # pid -> scenario name
# wait_for_one: reports one scenario that has ended.
wait_for_one() {
    local pid
    wait -n -p pid "${!running[@]}" || true
    report "${running[$pid]}"
    unset "running[$pid]"
}

for scenario in "$here"/*/test_*.sh "$here"/*/faults/test_*.sh; do
    name=${scenario#"$here"/}
    name=${name%.sh}
    [[ -n $filter && $name != *$filter* ]] && continue
    alone=0
    grep -q '^# e2e: alone' "$scenario" && alone=1
    limit=$jobs
    [ "$alone" -eq 1 ] && limit=1
    while [ "${#running[@]}" -ge "$limit" ]; do wait_for_one; done
    run_scenario "$scenario" "$name" &
    running[$!]=$name
    if [ "$alone" -eq 1 ]; then wait_for_one; fi
done
while [ "${#running[@]}" -gt 0 ]; do wait_for_one; done

passed=$(cat "$logs"/*.verdict 2>/dev/null | grep -c '^PASS')
failed=$(cat "$logs"/*.verdict 2>/dev/null | grep -c '^FAIL')
printf '%d passed, %d failed\n' "$passed" "$failed"
# Keep the scenarios' output only where something failed.
[ "$failed" -eq 0 ] && rm -rf "$logs"
[ "$failed" -eq 0 ]
