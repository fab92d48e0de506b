# shellcheck shell=bash
# Helpers for scenarios that run the real watchdog inside the sandbox
# (source inside it).
#
# The watchdog detaches: the process that launches it ends with status 1 at
# once and the daemon is orphaned. To learn the daemon's own exit status, each
# watchdog runs below a small subreaper (subreaper.c), which adopts it and
# writes "<pid> <status>" for every process it reaps.
#
# The watchdog runs on an accelerated fake clock (libfaketime, WD_SPEED times
# real time, 10 unless set, slowed by E2E_PACE), started through the faketime wrapper with the
# sandbox's sleep shim in front of libfaketime, so its 5-second pauses,
# 2-second launcher pauses and 10-second connection waits shrink alike.
# The wrapper's shared clock state lives only as long as the wrapper, which
# ends with the launching process; the daemon and what it starts later would
# fail to attach to it (libfaketime then makes some programs, sleep among
# them, exit at once), so the watchdog is started without it and every
# process keeps its own accelerated clock. With WD_REAL_CLOCK set, the
# watchdog runs on the real clock instead (no faketime, no sleep shim): for
# scenarios whose monitoring compares the times it writes with the host's.

[ -z "${_VARO_LIB_WATCHDOG:-}" ] || return 0
_VARO_LIB_WATCHDOG=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"

WD_BIN=$VARO_BIN_DIR/watchdog/varomgrmon
WD_SPEED=$(paced_rate "${WD_SPEED:-10}")
WD_WORK=/opt/sandbox/watchdog
WD_ENV=()
mkdir -p "$WD_WORK"
if [ ! -x "$WD_WORK/subreaper" ]; then
    cc -O -o "$WD_WORK/subreaper" "$E2E_ROOT/lib/subreaper.c" || fail "cannot build the subreaper"
fi

# wd_launch NAME [ARGS...]: starts the watchdog with ARGS (and the extra
# environment settings of the array WD_ENV, given to env(1), e.g. -u VARO_HOME)
# below a subreaper; its standard output goes to $WD_WORK/NAME.out, standard
# error to NAME.err, reaped statuses to NAME.status. Returns once the launching
# process has ended and sets WD_LAUNCH_STATUS to its status.
wd_launch() {
    local name=$1
    shift
    local status_file=$WD_WORK/$name.status
    rm -f "$status_file" "$WD_WORK/$name.out" "$WD_WORK/$name.err"
    local launcher=()
    [ -z "$(clock_launcher)" ] || launcher=("$(clock_launcher)")
    local clock=(LD_PRELOAD="$(sleep_shim_preload)" FAKETIME_DONT_RESET=1
        faketime -f "+0 x$WD_SPEED" env -u FAKETIME_SHARED "${launcher[@]}")
    [ -z "${WD_REAL_CLOCK:-}" ] || clock=()
    "$WD_WORK/subreaper" "$status_file" env "${WD_ENV[@]}" "${clock[@]}" \
        "$WD_BIN" "$@" </dev/null >"$WD_WORK/$name.out" 2>"$WD_WORK/$name.err" &
    wait_until 10 grep -s -q "^started " "$status_file" || fail "$name: subreaper did not start"
    local launcher
    launcher=$(sed -n 's/^started //p' "$status_file")
    wait_until 10 grep -s -q "^$launcher " "$status_file" || fail "$name: launching process did not end"
    # shellcheck disable=SC2034 # read by the callers
    WD_LAUNCH_STATUS=$(sed -n "s/^$launcher //p" "$status_file")
}

# wd_launch_supervising NAME PASSES: starts the watchdog as NAME with -debug
# (as wd_launch does) and waits until a manager runs and the watchdog has
# made PASSES passes.
wd_launch_supervising() {
    wd_launch "$1" -debug
    wait_until 20 manager_running || fail "no manager"
    wait_passes "$1" "$2"
}

# wd_child_pid NAME: the detached watchdog's pid, from its debug line.
wd_child_pid() {
    wait_until 10 grep -q '^varomgrmon: child pid = ' "$WD_WORK/$1.out" ||
        fail "$1: no child pid line"
    sed -n 's/^varomgrmon: child pid = \([0-9]*\)$/\1/p' "$WD_WORK/$1.out" | head -n 1
}

# wd_status NAME PID: the exit status of PID as reaped, or nothing while it runs.
wd_status() {
    sed -n "s/^$2 //p" "$WD_WORK/$1.status" 2>/dev/null
}

# wd_wait_exit NAME PID [SECONDS]: waits for PID to end and prints its status.
wd_wait_exit() {
    wait_until "${3:-10}" grep -s -q "^$2 " "$WD_WORK/$1.status" || fail "$1: pid $2 did not end"
    wd_status "$1" "$2"
}

# wd_out NAME: path of the watchdog's standard output.
wd_out() {
    echo "$WD_WORK/$1.out"
}

# count_lines FILE PATTERN: number of lines of FILE matching the basic regex.
count_lines() {
    local n
    n=$(grep -c -- "$2" "$1" 2>/dev/null)
    echo "${n:-0}"
}

# at_least N COMMAND...: true when COMMAND prints a number of at least N.
at_least() {
    local want=$1
    shift
    [ "$("$@")" -ge "$want" ]
}

# wd_passes NAME: number of supervision passes so far (one connect line each).
wd_passes() {
    count_lines "$WD_WORK/$1.out" '^connect to '
}

# wait_passes NAME N [SECONDS]: waits until the watchdog has made N passes more
# than it had made when called.
wait_passes() {
    local target=$(($(wd_passes "$1") + $2))
    wait_until "${3:-30}" at_least "$target" wd_passes "$1" ||
        fail "$1: fewer than $target passes (has $(wd_passes "$1"))"
}

# record_calls: the calls in the stand-ins' record, "name<TAB>arguments".
record_calls() { standin_calls "$RECORD"; }

# record_count "NAME<TAB>ARGS": how often that call was recorded.
record_count() { standin_call_count "$RECORD" "$1"; }

# wait_record N "NAME<TAB>ARGS" [SECONDS]: waits until that call was recorded N times.
wait_record() {
    wait_until "${3:-20}" at_least "$1" record_count "$2" ||
        fail "expected $1 x [$2] in the record, have $(record_count "$2"): $(record_calls | tr '\t\n' ' |')"
}

# start_standin_daemon NAME: starts the stand-in program NAME (euqutil,
# db_maintain) in the background and waits until it has recorded its start;
# sets STANDIN_PID.
start_standin_daemon() {
    local before
    before=$(record_count "$1	started")
    "$VARO_ROOT/bin/$1" </dev/null >/dev/null 2>&1 &
    # shellcheck disable=SC2034 # read by the callers
    STANDIN_PID=$!
    wait_until 10 at_least $((before + 1)) record_count "$1	started" || fail "$1 did not start"
}

# in_pause PID: the watchdog is blocked in a sleep (nanosleep or
# clock_nanosleep): its pause between passes, when no script is running. The
# kernel names the function the process waits in, whatever the architecture
# and also for a program that runs under a user-mode emulator (whose sleeps
# are the host's).
in_pause() {
    [ "$(cat "/proc/$1/wchan" 2>/dev/null)" = hrtimer_nanosleep ]
}

# syscall_number PID: the system call PID is in (or was in when it stopped),
# as the kernel numbers it for that process.
syscall_number() {
    cut -d' ' -f1 "/proc/$1/syscall" 2>/dev/null
}

# no_children PID: the process has no child right now.
no_children() {
    [ -z "$(cat /proc/$1/task/*/children 2>/dev/null | tr -d ' ')" ]
}

# freeze_in_pause PID: stops the watchdog (SIGSTOP) while it sleeps with no
# child running, so its state can be looked at; thaw with kill -CONT. A
# stopped process waits in the signal code, no longer in the sleep, but its
# system call stays the sleep's, which is compared with itself (so no table
# of system call numbers is needed).
freeze_in_pause() {
    local call
    for _ in $(seq 200); do
        call=$(syscall_number "$1")
        if in_pause "$1" && no_children "$1" && [ -n "$call" ]; then
            kill -STOP "$1"
            wait_until 5 grep -q '^State:.*T' "/proc/$1/status"
            if [ "$(syscall_number "$1")" = "$call" ] && no_children "$1"; then
                return 0
            fi
            kill -CONT "$1"
        fi
        sleep 0.05
    done
    fail "watchdog $1 never seen idle"
}
