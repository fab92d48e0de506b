#!/bin/bash
# The fast check, for every change: needs no root and installs nothing.
# Stages, each on one line with its time:
#   format  every tracked C and C++ file as .clang-format has it
#           (clang-format --dry-run -Werror);
#   shell   every tracked shell file (*.sh, or a #! line naming bash or sh;
#           patches aside) without shellcheck warnings (shellcheck -S warning);
#   build   configured from the CMake preset "default" and built;
#   unit    the build's tests (ctest).
# A stage that fails shows its findings (or its log's end) below its line;
# every stage runs, but the tests of a build that failed.
#
#   scripts/check.sh [--format] [--shell] [--lint] [--build] [--unit]
#
# With no option every stage runs; options pick stages (--lint: format and
# shell; --unit builds first).
# Exit status: 0 when every stage run passed, 1 when any failed, 2 for a
# wrong option.
# Outside a git work tree (a copy of the tree) the files checked are every
# file below the root but the build folders.
# Settings (environment):
#   CHECK_BUILD_DIR  the build folder (build/check)
#   CHECK_JOBS       parallel jobs of the build and the tests (nproc)
set -u
cd "$(dirname "$0")/.." || exit 1
build_dir=${CHECK_BUILD_DIR:-build/check}
jobs=${CHECK_JOBS:-$(nproc)}

declare -A wanted=()
for arg in "$@"; do
    case $arg in
    --format | --shell | --build | --unit) wanted[${arg#--}]=1 ;;
    --lint) wanted[format]=1 wanted[shell]=1 ;;
    -h | --help)
        sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "check.sh: unknown option $arg (see --help)" >&2
        exit 2
        ;;
    esac
done
if [ ${#wanted[@]} -eq 0 ]; then
    wanted=([format]=1 [shell]=1 [build]=1 [unit]=1)
fi
[ -z "${wanted[unit]:-}" ] || wanted[build]=1

logs=$(mktemp -d "${TMPDIR:-/tmp}/varo-check.XXXXXX") || exit 1
trap 'rm -rf "$logs"' EXIT

# tree_files: the tree's files, each ended by a NUL: those git tracks, or
# outside a git work tree every file but the build folders'. Links are left
# out: what they point to is checked as itself.
tree_files() {
    local file
    if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
        git ls-files -z
    else
        find . \( -path ./.git -o -path ./build -o -path './build-*' \) -prune -o -type f -printf '%P\0'
    fi | while IFS= read -r -d '' file; do
        [ -f "$file" ] && [ ! -L "$file" ] && printf '%s\0' "$file"
    done
}

# is_shell_file PATH: a shell script by its name or its #! line. Only the
# line's first bytes are read.
is_shell_file() {
    local first=
    case $1 in
    *.patch) return 1 ;;
    *.sh) return 0 ;;
    esac
    IFS= read -r -n 100 first <"$1" 2>/dev/null
    [[ $first =~ ^#!.*[/\ ](ba)?sh([[:space:]]|$) ]]
}

cxx_files=()
shell_files=()
while IFS= read -r -d '' file; do
    case $file in
    *.c | *.h | *.cc | *.cpp | *.cxx | *.hh | *.hpp) cxx_files+=("$file") ;;
    *) is_shell_file "$file" && shell_files+=("$file") ;;
    esac
done < <(tree_files)

stage_format() {
    command -v clang-format >/dev/null || { echo "clang-format is missing (scripts/install-deps.sh)"; return 1; }
    [ ${#cxx_files[@]} -gt 0 ] || return 0
    clang-format --dry-run -Werror -- "${cxx_files[@]}"
}

stage_shell() {
    command -v shellcheck >/dev/null || { echo "shellcheck is missing (scripts/install-deps.sh)"; return 1; }
    [ ${#shell_files[@]} -gt 0 ] || return 0
    # One run for all, so that a file's source directive finds its library
    # among the files given.
    shellcheck -S warning -f gcc -- "${shell_files[@]}"
}

stage_build() {
    cmake --preset default -B "$build_dir" && cmake --build "$build_dir" -j"$jobs"
}

stage_unit() {
    ctest --test-dir "$build_dir" --output-on-failure -j"$jobs"
}

# seconds_since START: the time since EPOCHREALTIME was START, to a tenth.
seconds_since() {
    local start=${1/[.,]/} now=${EPOCHREALTIME/[.,]/}
    local tenths=$(((now - start) / 100000))
    printf '%d.%d' $((tenths / 10)) $((tenths % 10))
}

failed=()
# run_stage NAME: runs stage_NAME, its output kept aside, and prints its line;
# a failed stage's findings (format, shell) follow in full, a build's or the
# tests' last lines with the log's path.
run_stage() {
    local name=$1 log=$logs/$1.log start=$EPOCHREALTIME
    if "stage_$name" >"$log" 2>&1; then
        printf 'check: %-7s ok      %6s s\n' "$name" "$(seconds_since "$start")"
        return 0
    fi
    printf 'check: %-7s FAILED  %6s s\n' "$name" "$(seconds_since "$start")"
    failed+=("$name")
    case $name in
    format | shell) sed 's/^/    /' "$log" ;;
    *)
        tail -n 40 "$log" | sed 's/^/    /'
        cp "$log" "$build_dir/check-$name.log" 2>/dev/null &&
            echo "    (whole output: $build_dir/check-$name.log)"
        ;;
    esac
    return 1
}

started=$EPOCHREALTIME
for stage in format shell build unit; do
    [ -n "${wanted[$stage]:-}" ] || continue
    if [ "$stage" = unit ] && [[ " ${failed[*]} " == *" build "* ]]; then
        printf 'check: %-7s skipped (the build failed)\n' unit
        continue
    fi
    run_stage "$stage"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "check: FAILED (${failed[*]}) in $(seconds_since "$started") s"
    exit 1
fi
echo "check: passed in $(seconds_since "$started") s"
