#!/bin/bash
# Builds everything from scratch and runs every test:
#   1. native build, unit tests, end-to-end tests of the real binaries;
#   2. unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. a 32-bit (-m32) build, its unit tests and its end-to-end tests.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
build_and_unit_test() {
    local dir=$1
    shift
    rm -rf "$dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs")
}
mkdir -p build

echo "== native build and unit tests"
build_and_unit_test build/release
echo "== end-to-end tests"
tests/e2e/run-all.sh build/release
echo "== the demo, whole and interrupted, leaves nothing behind"
tests/demo/check_demo.sh build/release

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The sanitizers' runtimes bring the shared C++ runtime: no static one beside it.
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_unit_test build/sanitize -DVARO_STATIC_CXX_RUNTIME=OFF \
    -DCMAKE_CXX_FLAGS="$san" -DCMAKE_C_FLAGS="$san" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"

echo "== 32-bit build and unit tests"
# The appliance is 32-bit. Where this kernel cannot run i386 programs itself,
# the test program runs under qemu's user-mode emulator.
build_and_unit_test build/i386 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_C_FLAGS=-m32 \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v qemu-i386)"
echo "== end-to-end tests of the 32-bit build"
# Where needed, each sandbox runs the i386 programs through qemu registered
# in a binfmt_misc instance of its own (tests/e2e/lib/foreign_build.sh).
# The watchdog's scenarios for now; see the README for the others.
tests/e2e/run-all.sh build/i386 watchdog/

echo "all tests passed"
