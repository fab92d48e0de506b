#!/bin/bash
# Builds everything from scratch and runs every test:
#   0. the fast check (scripts/check.sh): formatting, shellcheck, the default
#      build and its unit tests;
#   1. native build and unit tests;
#   1a. the alert rules (checked and unit-tested) and both programs' metrics
#      texts, as Prometheus's own tool reads them;
#   2. unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. a 32-bit (-m32) build and its unit tests;
#   4. the end-to-end tests of the real binaries, native and 32-bit;
#   5. the Debian packages: built, checked with lintian, and their life cycle
#      under a real systemd, amd64 and i386;
#   6. a short fleet of appliances under the real Prometheus and Alertmanager;
#   7. the demo check.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

echo "== the fast check"
scripts/check.sh

jobs=$(nproc)
# build_and_unit_test PRESET DIR: a new build in DIR as the CMake preset
# PRESET configures it (CMakePresets.json), and its unit tests.
build_and_unit_test() {
    local preset=$1 dir=$2
    rm -rf "$dir"
    cmake --preset "$preset" -B "$dir" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs")
}
mkdir -p build

echo "== native build and unit tests"
build_and_unit_test release build/release

echo "== alert rules and metrics texts, read by promtool"
# The unit tests ran this check too, but skip it without promtool; here it
# must run.
VARO_REQUIRE_PROMTOOL=1 tests/alerts/check_rules.sh build/release/metrics_samples

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The sanitizers' runtimes bring the shared C++ runtime: no static one beside
# it (the preset's VARO_STATIC_CXX_RUNTIME=OFF).
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_unit_test sanitizers build/sanitize

echo "== 32-bit build and unit tests"
# The appliance is 32-bit. Where this kernel cannot run i386 programs itself,
# the test program runs under qemu's user-mode emulator (-m32, qemu-i386).
build_and_unit_test i386 build/i386

echo "== end-to-end tests of the native and the 32-bit build, side by side"
# Both runs spend most of their time waiting for accelerated clocks, so they
# share the machine; each scenario has a sandbox of its own. Where needed, the
# i386 programs run through qemu registered in a binfmt_misc instance of each
# sandbox's own (tests/e2e/lib/foreign_build.sh).
# Within each run two scenarios share the machine as well, but for the soaks,
# which measure it and run alone (tests/e2e/run-all.sh).
export E2E_JOBS=${E2E_JOBS:-2}
tests/e2e/run-all.sh build/release >build/e2e-native.log 2>&1 &
native=$!
tests/e2e/run-all.sh build/i386 >build/e2e-i386.log 2>&1 &
i386=$!
native_status=0 i386_status=0
wait "$native" || native_status=$?
wait "$i386" || i386_status=$?
echo "-- native build" && cat build/e2e-native.log
echo "-- 32-bit build" && cat build/e2e-i386.log
if [ "$native_status" -ne 0 ] || [ "$i386_status" -ne 0 ]; then
    echo "end-to-end tests failed (native: $native_status, 32-bit: $i386_status)"
    exit 1
fi

echo "== the Debian packages, and their life cycle under systemd in a container"
scripts/package.sh build/packages
tests/package/test_lifecycle.sh build/release build/packages amd64
tests/package/test_lifecycle.sh build/release build/packages i386

echo "== a short fleet: appliances, the real Prometheus and Alertmanager, the shipped rules"
# The whole fleet (at least 20 appliances, every resolution waited for) runs
# apart: tests/fleet/run_fleet.sh --full build/release.
tests/fleet/run_fleet.sh --short build/release

echo "== the demo, whole and interrupted, leaves nothing behind"
tests/demo/check_demo.sh build/release

echo "all tests passed"
