#!/bin/bash
# How long the launcher's waits last with and without a storm of SIGUSR1,
# for the watchdog library of one build, on the real clock (storm_waits.cpp).
# Usage: bench/storm_figures.sh SOURCE_DIR BUILD_DIR [--hung-script]
#   SOURCE_DIR  the tree the build was made from (its headers)
#   BUILD_DIR   a build folder of that tree, with the watchdog library built
#   --hung-script  also a hung control script (about five minutes)
# Two trees side by side show a change: run it for each, at the same time.
set -eu
src=$(cd "${1:?usage: storm_figures.sh SOURCE_DIR BUILD_DIR}" && pwd)
build=$(cd "${2:?usage: storm_figures.sh SOURCE_DIR BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/varo-storm.XXXXXX)
trap 'rm -rf "$work"' EXIT
g++ -std=c++17 -O2 -I"$src/watchdog" -I"$src/common" -o "$work/storm_waits" \
    "$here/storm_waits.cpp" "$build/watchdog/libvarowatchdog.a" \
    "$build/common/libvarosafefile.a" "$build/common/libvarobase.a" \
    -L"$build/common" -lvarocommon -Wl,-rpath,"$build/common"
printf '%-28s %-6s %7s  %s\n' case signals seconds outcome
"$work/storm_waits" "$work" "${3:-}" | sort
