#!/bin/bash
# Replays the planted faults (tests/planted/*.patch): each is a small fault in
# the code and the narrow check that must fail while it is present. For each
# one (or those named), in a scratch copy of the tree: apply the patch, build,
# run its check with a time limit, take the patch back. Prints a table:
# fault, result (caught, missed, timeout, or a patch or build that failed),
# seconds, check. It is how anyone can see that the tests have teeth; it is
# not part of the test command.
# Exit status: 0 only when every fault named was caught; 1 when any was not:
# missed, timeout, broken, a patch that no longer applies ("no apply"), a
# build that failed or a patch without a check, each of which leaves a fault
# unproven.
#
#   scripts/plant-faults.sh [--sound] [NAME...]
#
# NAME: a file name below tests/planted/, with or without ".patch".
# A patch whose check line is "the build fails" plants a fault that the build
# itself must refuse (a check run as one of its steps): it is caught when
# building fails with it.
# --sound: runs each check on the sound code first; a check that fails there
#   proves nothing and is reported "broken" (its fault is then not planted).
# Settings (environment):
#   PLANT_TIME_LIMIT   seconds a check may take (900)
#   PLANT_SCRATCH      a folder kept between runs (the build inside it is
#                      reused, so a second run builds little); by default a
#                      temporary folder, removed at the end, on failure or
#                      Ctrl-C as well
#   PLANT_CMAKE_FLAGS  extra configure flags (a 32-bit build, say)
# Every check's output is kept in a folder printed at the end. Run as root
# (the end-to-end checks need it), after scripts/install-deps.sh.
set -u
source_root=$(cd "$(dirname "$0")/.." && pwd)
time_limit=${PLANT_TIME_LIMIT:-900}
sound=0
names=()
for arg in "$@"; do
    case $arg in
    --sound) sound=1 ;;
    -h | --help)
        sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
    *) names+=("${arg%.patch}") ;;
    esac
done
if [ ${#names[@]} -eq 0 ]; then
    for file in "$source_root"/tests/planted/*.patch; do
        [ -e "$file" ] || continue
        name=${file##*/}
        names+=("${name%.patch}")
    done
fi
[ ${#names[@]} -gt 0 ] || { echo "no planted faults in tests/planted/" >&2; exit 1; }
for name in "${names[@]}"; do
    [ -f "$source_root/tests/planted/$name.patch" ] || { echo "no tests/planted/$name.patch" >&2; exit 1; }
done

logs=$(mktemp -d /tmp/varo-plant-logs.XXXXXX)
if [ -n "${PLANT_SCRATCH:-}" ]; then
    scratch=$PLANT_SCRATCH
    keep_scratch=1
else
    scratch=$(mktemp -d /tmp/varo-plant.XXXXXX)
    keep_scratch=0
fi
tree=$scratch/tree
export BUILD=$scratch/build
planted=

# The scratch copy goes, whatever happened; a fault still applied to a kept
# copy is taken back first.
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$planted" ]; then
        (cd "$tree" && GIT_CEILING_DIRECTORIES=$scratch git apply -R "$planted" 2>/dev/null)
    fi
    [ "$keep_scratch" -eq 1 ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

# The scratch tree: the files of the working tree (tracked, and new ones not
# ignored), copied where they differ, so that a kept build stays current.
sync_tree() {
    local file
    mkdir -p "$tree"
    (cd "$source_root" && git ls-files -co --exclude-standard -z) |
        while IFS= read -r -d '' file; do
            [ -f "$source_root/$file" ] || continue
            cmp -s "$source_root/$file" "$tree/$file" && continue
            mkdir -p "$tree/$(dirname "$file")"
            cp -p "$source_root/$file" "$tree/$file"
        done
}

# build LOG: configures (once) and builds the scratch tree.
build() {
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        # shellcheck disable=SC2086
        cmake -S "$tree" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PLANT_CMAKE_FLAGS:-} \
            >>"$1" 2>&1 || return 1
    fi
    cmake --build "$BUILD" -j2 >>"$1" 2>&1
}

# The check line of a fault that the build must refuse: the fault is caught
# when building fails with it.
build_check="the build fails"

# header PATCH KEY: the text after "# KEY: " in the patch's header.
header() {
    sed -n "s/^# $2: //p" "$1" | head -n 1
}

# run_check CHECK LOG: runs CHECK from the scratch tree's root within the
# time limit; its status (124 when it ran out of time).
run_check() {
    (cd "$tree" && timeout --kill-after=30 "$time_limit" bash -c "$1") >>"$2" 2>&1 </dev/null
}

rows=()
not_caught=0
# row NAME RESULT SECONDS CHECK: one line of the table.
row() {
    rows+=("$(printf '%-34s %-12s %6s  %s' "$1" "$2" "$3" "$4")")
    [ "$2" = caught ] || not_caught=$((not_caught + 1))
    printf '%-34s %-12s %6s  %s\n' "$1" "$2" "$3" "$4"
}

# verdict STATUS: the result of a check run with its fault present.
verdict() {
    case $1 in
    0) echo missed ;;
    124 | 137) echo timeout ;;
    *) echo caught ;;
    esac
}

echo "scratch copy: $scratch (BUILD=$BUILD); logs: $logs"
sync_tree
echo "building the scratch copy"
build "$logs/build-sound.log" || { tail -n 30 "$logs/build-sound.log"; exit 1; }
for name in "${names[@]}"; do
    patch=$source_root/tests/planted/$name.patch
    check=$(header "$patch" check)
    log=$logs/$name.log
    echo "# fault: $(header "$patch" fault)" >"$log"
    echo "# check: $check" >>"$log"
    if [ -z "$check" ]; then
        row "$name" "no check" - "(no '# check:' line)"
        continue
    fi
    if [ "$sound" -eq 1 ]; then
        echo "== without the fault" >>"$log"
        started=$SECONDS
        build "$log" || { row "$name" "build failed" - "$check"; continue; }
        if [ "$check" != "$build_check" ] && ! run_check "$check" "$log"; then
            row "$name" broken $((SECONDS - started)) "$check"
            continue
        fi
        echo "$name: passes on the sound code ($((SECONDS - started)) s)"
    fi
    echo "== with the fault" >>"$log"
    if ! (cd "$tree" && GIT_CEILING_DIRECTORIES=$scratch git apply "$patch") >>"$log" 2>&1; then
        row "$name" "no apply" - "$check"
        continue
    fi
    planted=$patch
    started=$SECONDS
    if [ "$check" = "$build_check" ]; then
        # A fault that the build itself must refuse.
        if build "$log"; then
            row "$name" missed $((SECONDS - started)) "$check"
        else
            row "$name" caught $((SECONDS - started)) "$check"
        fi
    elif build "$log"; then
        run_check "$check" "$log"
        row "$name" "$(verdict $?)" $((SECONDS - started)) "$check"
    else
        row "$name" "build failed" $((SECONDS - started)) "$check"
    fi
    (cd "$tree" && GIT_CEILING_DIRECTORIES=$scratch git apply -R "$patch") >>"$log" 2>&1 || {
        echo "cannot take $name back" >&2
        exit 1
    }
    planted=
done
# Rebuilt without any fault, so that a kept scratch copy is left sound.
[ "$keep_scratch" -eq 0 ] || build "$logs/build-sound.log"

echo
printf '%-34s %-12s %6s  %s\n' fault result seconds check
printf '%s\n' "${rows[@]}"
echo "check outputs: $logs"
if [ "$not_caught" -gt 0 ]; then
    echo "$not_caught of ${#rows[@]} faults not caught (missed, timeout, broken or not planted)" >&2
    exit 1
fi
