#!/bin/bash
# Runs every fuzz target for SECONDS seconds each (default 60), one after the
# other, built with clang under libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz. New inputs that reach new code are
# kept in a working corpus below build/fuzz; the seed corpus in
# tests/fuzz/corpus/<target>/ is read, never written. Prints the executions of
# each target and every finding (the crashing input is left in
# build/fuzz/findings/<target>/; copy it into the seed corpus once fixed).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
bash scripts/install-deps.sh

# Longest input per target: enough for several lines past the readers' line
# buffers where line length matters, small where only structure does.
declare -A max_len=(
    [profile_readers]=8192 [ini_settings]=12288 [main_cf]=12288 [pid_text]=160
    [peer_list]=4096 [supervision]=2048 [schedule]=512 [proc_text]=1024
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(profile_readers ini_settings main_cf pid_text peer_list supervision schedule proc_text)

build=build/fuzz
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DVARO_BUILD_TESTS=OFF -DVARO_BUILD_FUZZERS=ON \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
summary=()
for target in "${targets[@]}"; do
    work="$build/corpus/$target"
    findings="$build/findings/$target"
    log="$build/$target.log"
    mkdir -p "$work" "$findings"
    echo "== $target: ${seconds}s, inputs up to ${max_len[$target]} bytes"
    status=0
    "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
        -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ "$status" -ne 0 ]; then
        failed=1
        grep -E 'invariant broken|ERROR: |runtime error|SUMMARY' "$log" | head -n 5 || true
        summary+=("$target: FINDING after ${runs:-?} executions, see $log and $findings/")
    else
        summary+=("$target: ${runs:-?} executions, no finding")
    fi
done
echo "== summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
