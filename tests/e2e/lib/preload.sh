# shellcheck shell=bash
# Preloaded libraries for the fault rows: shims built for the build's
# architecture, and the clock that a scenario moves while a job runner run
# goes on (it brings faults.sh and jobrunner.sh).

[ -z "${_VARO_LIB_PRELOAD:-}" ] || return 0
_VARO_LIB_PRELOAD=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"
source "${BASH_SOURCE[0]%/*}/jobrunner.sh"
source "${BASH_SOURCE[0]%/*}/faults.sh"

# preload_build_shim SOURCE NAME: builds the preload shim SOURCE (C) as NAME.so
# below FAULTS_WORK and prints its LD_PRELOAD entry. For a build of another
# architecture the shim is built for both, and the entry names it through
# $LIB, so that every process loads the one of its own architecture.
preload_build_shim() {
    local host_lib
    if [ -z "$(clock_launcher)" ]; then
        cc -shared -fPIC -O -o "$FAULTS_WORK/$2.so" "$1" -ldl || return 1
        echo "$FAULTS_WORK/$2.so"
        return 0
    fi
    host_lib=$(cc -print-multiarch) || return 1
    mkdir -p "$FAULTS_WORK/lib/$host_lib" "$FAULTS_WORK/lib/i386-linux-gnu"
    cc -shared -fPIC -O -o "$FAULTS_WORK/lib/$host_lib/$2.so" "$1" -ldl &&
        cc -m32 -shared -fPIC -O -o "$FAULTS_WORK/lib/i386-linux-gnu/$2.so" "$1" -ldl || return 1
    echo "$FAULTS_WORK/\$LIB/$2.so"
}

# The preload library behind the faketime wrapper, for runs whose clock a
# scenario moves while they run (FAKETIME_TIMESTAMP_FILE).
preload_libfaketime() {
    local path
    # A build of another architecture: each process loads the library of its
    # own (the loader puts lib/<multiarch> in place of $LIB).
    if [ -n "$(clock_launcher)" ]; then
        echo "/usr/\$LIB/faketime/libfaketime.so.1"
        return 0
    fi
    for path in "/usr/lib/$(cc -print-multiarch 2>/dev/null)/faketime/libfaketime.so.1" \
        /usr/lib/faketime/libfaketime.so.1 /usr/local/lib/faketime/libfaketime.so.1; do
        [ -f "$path" ] && echo "$path" && return 0
    done
    return 1
}

# preload_jr_start_movable "YYYY-MM-DD hh:mm:ss" RATE [PRELOAD [NAME=VALUE...]]:
# one run in the background whose clock reads its setting from a file that
# preload_clock_set rewrites; the run and the scripts it starts each read that
# file on every clock reading (a script's sleep may end early when the clock
# is set, so hold a job with standin.hold1 rather than a delay across a
# change). PRELOAD, when given, is loaded in front of the others, and each
# NAME=VALUE is set in the run's environment. Sets JR_PID and JR_WRAPPER (the
# same process) for jr_wait_end.
preload_jr_start_movable() {
    local lib
    lib=$(preload_libfaketime) || fail "libfaketime not found"
    FAULTS_CLOCK_FILE=$FAULTS_WORK/clock.rc
    FAULTS_CLOCK_RATE=$(paced_rate "$2")
    echo "@$1 x$FAULTS_CLOCK_RATE" >"$FAULTS_CLOCK_FILE"
    JR_WHEN=$1
    env LD_PRELOAD="${3:+$3 }$(sleep_shim_preload) $lib" "${@:4}" \
        FAKETIME_TIMESTAMP_FILE="$FAULTS_CLOCK_FILE" FAKETIME_NO_CACHE=1 NO_FAKE_STAT=1 \
        "$JR_BIN" </dev/null &
    JR_PID=$!
    JR_WRAPPER=$JR_PID
}

# preload_clock_set "YYYY-MM-DD hh:mm:ss": the movable clock reads that time
# from now on, at once, in every process that reads it (libfaketime starts
# counting again from a start date that changes under it).
preload_clock_set() {
    echo "@$1 x$FAULTS_CLOCK_RATE" >"$FAULTS_CLOCK_FILE.new"
    mv "$FAULTS_CLOCK_FILE.new" "$FAULTS_CLOCK_FILE"
}

# preload_jr_launch: starts the run that the array JR_CMD describes (a command
# through the faketime wrapper, as jr_command builds it) in the background,
# as jr_start does.
preload_jr_launch() {
    "${JR_CMD[@]}" </dev/null &
    # shellcheck disable=SC2034 # read by jr_wait_end (jobrunner.sh) and the scenarios
    JR_WRAPPER=$!
    JR_PID=
    wait_until "$JR_WAIT" jr_find_child || fail "run at $JR_WHEN did not start"
}
