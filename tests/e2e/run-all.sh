#!/bin/bash
# Runs every end-to-end scenario (tests/e2e/*/test_*.sh) against the binaries
# in BIN_DIR, each in its own sandbox, and prints one PASS/FAIL line each and a
# closing count. Usage: run-all.sh BIN_DIR [NAME_FILTER]
# BIN_DIR may hold a 32-bit (i386) build; see lib/foreign_build.sh.
set -u
bin_dir=$(cd "${1:?usage: run-all.sh BIN_DIR [FILTER]}" && pwd)
filter=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/sandbox.sh"
source "$here/lib/foreign_build.sh"
passed=0
failed=0
logs=$(mktemp -d /tmp/varo-e2e.XXXXXX)
foreign_build_prepare "$bin_dir" "$logs/host-tools" || exit 1
[ -z "${VARO_EMULATOR:-}" ] || echo "programs of $bin_dir run through $VARO_EMULATOR"
for scenario in "$here"/*/test_*.sh; do
    name=${scenario#"$here"/}
    name=${name%.sh}
    [[ -n $filter && $name != *$filter* ]] && continue
    log=$logs/${name//\//_}.log
    start=$SECONDS
    if VARO_BIN_DIR=$bin_dir timeout --kill-after=10 600 bash -c 'source "$1"; sandbox_enter "$2"' _ \
        "$here/lib/sandbox.sh" "$scenario" </dev/null >"$log" 2>&1; then
        passed=$((passed + 1))
        printf 'PASS %-50s %4ss\n' "$name" $((SECONDS - start))
    else
        failed=$((failed + 1))
        printf 'FAIL %-50s %4ss (log: %s)\n' "$name" $((SECONDS - start)) "$log"
        tail -n 30 "$log" | sed 's/^/    /'
    fi
done
printf '%d passed, %d failed\n' "$passed" "$failed"
# Keep the scenarios' output only where something failed.
[ "$failed" -eq 0 ] && rm -rf "$logs"
[ "$failed" -eq 0 ]
