# shellcheck shell=bash
# Helpers for the job runner's end-to-end scenarios, sourced inside a sandbox.
#
# A run of varotasks is started under libfaketime at a chosen local time with
# an accelerated clock (x60: a simulated hour in about a minute). The scripts
# it launches inherit the same fake clock, so the times that the stand-ins
# record and the times in the debug log are fake times that can be compared
# with the schedule.

[ -z "${_VARO_LIB_JOBRUNNER:-}" ] || return 0
_VARO_LIB_JOBRUNNER=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"

export TZ=UTC
export VARO_HOME=$VARO_ROOT
JR_BIN=$VARO_BIN_DIR/jobrunner/varotasks
JR_SLEEPFIX=$VARO_BIN_DIR/sandbox/libsleepfix.so
JR_PIDFILE=$VARO_ROOT/bin/varotasks.pid

# A busy machine delays every step of a run, and the fake clock multiplies
# each delay by the speed-up. Two budgets of real time cover them; checks of
# fake times allow them, scaled by the speed-up, and each run's speed-up gives
# every window that the schedule decides on at least that much real time.
#
# JR_LAG: one step that starts a stand-in (a shell, a bash and a date, each
# under the fake clock: a second or more on two loaded cores), or the wake-up
# after a sleep. jr_slack gives it in fake seconds.
JR_LAG=5
# JR_START_LAG: from the start of a run to its reading of the clock, one
# program start without a stand-in (a tenth of a second on two loaded cores).
# jr_rate_within gives the speed-up for a run that must read its clock within
# a window of fake time (the first eight minutes of the hour, say).
JR_START_LAG=2
# Speed-up of the runs whose every slot is checked: a five-minute slot lasts
# ten real seconds, twice JR_LAG, room for the busiest slot's three waited-for
# jobs and two background launches.
# shellcheck disable=SC2034 # read by the scenarios that source this
JR_SLOT_RATE=30
# Real seconds to wait for something that must happen soon (a process, a
# record of a background job); a check that passes returns at once.
JR_WAIT=30

[ -x "$JR_BIN" ] || fail "no job runner binary at $JR_BIN"
[ -f "$JR_SLEEPFIX" ] || fail "no sleep shim at $JR_SLEEPFIX"

# The runs' larger share of the processors (see below), only where the
# priority can be raised (not in a sandbox with a user namespace of its own),
# so that nice's complaint does not fill the logs.
JR_NICE=()
[ -n "$(nice -n -10 true 2>&1)" ] || JR_NICE=(nice -n -10)

# The command that starts one run: always through the faketime wrapper (so that
# every child shares the run's clock), with the sleep shim ahead of libfaketime
# in LD_PRELOAD (the wrapper appends libfaketime to what it finds there).
# File times stay real (NO_FAKE_STAT): libfaketime would otherwise map them
# through the accelerated clock, and a scenario that dates a file with touch
# means the time it wrote. The run and its jobs get a larger share of the
# processors than the machine's other work (nice -10; without the right to
# raise it they run at the usual share), so that a busy machine stretches
# their steps less.
# jr_command "YYYY-MM-DD hh:mm:ss" RATE
jr_command() { jr_command_spec "@$1 x$2"; }

# jr_command_spec FAKETIME_SPEC [PRELOAD]: the same with any faketime setting
# ("+SECONDS xRATE", say), and PRELOAD (a shim) ahead of the others.
jr_command_spec() {
    local spec
    spec=$(paced_spec "$1")
    local launcher=()
    [ -z "$(clock_launcher)" ] || launcher=("$(clock_launcher)")
    JR_CMD=("${JR_NICE[@]}" env LD_PRELOAD="${2:+$2 }$(sleep_shim_preload)" FAKETIME_DONT_RESET=1
        NO_FAKE_STAT=1 faketime -f "$spec" "${launcher[@]}" "$JR_BIN")
}

# paced_spec FAKETIME_SPEC: the setting with its speed-up ("xRATE") slowed by
# E2E_PACE. The scenarios' own figures keep the rate they asked for: a slower
# clock only gives each step more real time.
paced_spec() {
    local spec=$1
    if [[ $spec =~ ^(.*\ x)([0-9]+)$ ]]; then
        spec=${BASH_REMATCH[1]}$(paced_rate "${BASH_REMATCH[2]}")
    fi
    echo "$spec"
}

# jr_run "YYYY-MM-DD hh:mm:ss" [RATE]: one run, waited for; sets JR_STATUS to
# its exit status. Fails the scenario when the run hangs.
jr_run() {
    jr_start "$@"
    jr_wait_end
}

# jr_run_last_minute YYYY-MM-DD: one short run at 02:59:00 of that day, waited
# for: the hour jobs of hour 2 (S99CLEANEXPIRE) and no slot.
jr_run_last_minute() {
    jr_run "$1 02:59:00" "$(jr_rate_within 60)"
}

# jr_slack RATE: JR_LAG in fake seconds at that speed-up.
jr_slack() { echo $((JR_LAG * $1)); }

# jr_rate_within SECONDS: the speed-up at which SECONDS of fake time last
# JR_START_LAG real seconds.
jr_rate_within() { echo $(($1 / JR_START_LAG)); }

# jr_start "YYYY-MM-DD hh:mm:ss" [RATE]: one run in the background. Sets
# JR_WRAPPER (the faketime wrapper, whose exit status is the run's), JR_PID
# (the varotasks process itself; empty when it had ended before it could be
# seen) and JR_RUN_LIMIT (real seconds after which the run counts as hung:
# twice a whole hour at that speed-up, and a minute more, unless JR_TIMEOUT
# sets it).
jr_start() {
    local rate=${2:-60}
    JR_WHEN=$1
    JR_RUN_LIMIT=${JR_TIMEOUT:-$((2 * 3600 / rate + 60))}
    jr_command "$1" "$rate"
    "${JR_CMD[@]}" </dev/null &
    JR_WRAPPER=$!
    JR_PID=
    wait_until "$JR_WAIT" jr_find_child || fail "run at $1 did not start"
}
jr_find_child() {
    JR_PID=$(varotasks_child_of "$JR_WRAPPER") && return 0
    process_ended "$JR_WRAPPER"
}

# varotasks_child_of PARENT: prints the pid of PARENT's child that runs
# varotasks; fails when there is none.
varotasks_child_of() {
    local pid
    for pid in $(ps -o pid= --ppid "$1"); do
        if [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = varotasks ]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

# jr_wait_end: waits for the background run to end; sets JR_STATUS. The run
# counts as hung after JR_RUN_LIMIT real seconds (jr_start sets it), or else
# JR_TIMEOUT; a caller that set neither fails here rather than polling once.
#
# The faketime wrapper ends only when every process that inherited its clock
# has let go of it, so a long-lived process that a run started (the manager,
# through S99MANAGER) keeps the wrapper waiting. The run itself is over when
# varotasks has ended; then JR_ON_END (a command, if set) can stop such
# processes before the wrapper is waited for.
jr_wait_end() {
    local limit=${JR_RUN_LIMIT:-${JR_TIMEOUT:-}}
    [ -n "$limit" ] || fail "jr_wait_end: neither JR_RUN_LIMIT nor JR_TIMEOUT is set"
    if [ -n "$JR_PID" ] && ! wait_until "$limit" process_ended "$JR_PID"; then
        jr_hung
    fi
    [ -z "${JR_ON_END:-}" ] || $JR_ON_END
    wait_until "$JR_WAIT" process_ended "$JR_WRAPPER" || jr_hung
    wait "$JR_WRAPPER"
    # shellcheck disable=SC2034 # read by the callers
    JR_STATUS=$?
}
jr_hung() {
    ps -eo pid,ppid,stat,wchan:24,cmd >&2
    tail -n 5 "${VARO_HOME:-$VARO_ROOT}"/log/varotasks.debug.* >&2
    [ -z "$JR_PID" ] || kill -KILL "$JR_PID" 2>/dev/null
    kill -KILL "$JR_WRAPPER" 2>/dev/null
    fail "run at $JR_WHEN hung"
}

# jr_stop_manager: a run that restarts the manager leaves it running, and the
# run's clock wrapper waits for it; as JR_ON_END, this ends every manager
# (SIGTERM) and waits a little for each.
jr_stop_manager() {
    local pid
    for pid in $(manager_pids); do
        kill "$pid" 2>/dev/null
        wait_until 10 process_ended "$pid"
    done
    return 0
}

# jr_file_is FILE TEXT: true when FILE holds exactly TEXT (for wait_until,
# which must re-read the file on every poll).
jr_file_is() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }

# jr_log YYYYMMDD: path of that day's debug log.
jr_log() { printf '%s/log/varotasks.debug.%s.0001' "$VARO_ROOT" "$1"; }

# jr_messages LOG: every log line as "function: message (call-site)", after
# checking that each line has the exact line format. Separator lines (empty,
# or 82 hyphens) are left out. LOG "-" reads the lines from standard input.
jr_messages() {
    local text
    if [ "$1" = - ]; then
        text=$(cat)
    else
        [ -f "$1" ] || fail "no log file $1"
        text=$(cat "$1")
    fi
    text=$(printf '%s\n' "$text" | grep -vE '^$|^-{82}$')
    local bad
    bad=$(printf '%s\n' "$text" |
        grep -vE '^\[[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]: \[varotasks: [A-Za-z_]+\] .* \(-?[0-9]+\)$')
    [ -z "$bad" ] || fail "log lines not in the line format: $bad"
    printf '%s\n' "$text" | sed -E 's/^\[[^]]*\]: \[varotasks: ([A-Za-z_]+)\] /\1: /'
}

# jr_settings_lines HOUR ENABLE FBHOUR FBWDAY: the set-up's messages for those values.
jr_settings_lines() {
    printf '%s\n' "main: Enter (193)" \
        "main: mgr_restart_hour = $1 (221)" \
        "main: bif_feedback_enable is : $2 (236)" \
        "main: feedback_bif_hour is : $3 (249)" \
        "main: feedback_bif_wday is : $4 (263)"
}

# jr_exec_line SUFFIX CALLSITE: the log message announcing a launched command.
jr_exec_line() { printf 'main: execute command: %s%s (%s)\n' "$VARO_ROOT" "$1" "$2"; }

# The call sites that end the log lines of the jobs: those of the slot jobs
# (as jr_slot_lines lists them), of which the report that ends every slot and
# the daily report of slot 10; those of the hour jobs.
# shellcheck disable=SC2034 # read by the scenarios that source this
JR_SLOT_SITES="545 553 561 570 580 590 596 606"
# shellcheck disable=SC2034 # read by the scenarios that source this
JR_SLOT_END_SITE=606
# shellcheck disable=SC2034 # read by the scenarios that source this
JR_SLOT10_SITE=590
# shellcheck disable=SC2034 # read by the scenarios that source this
JR_HOUR_SITES="349 360 370 379 390 401 408 420 430 440 454 467 488 496 508 520"

# jr_sites_pattern SITE...: an extended regular expression for a log line
# that ends with one of those call sites.
jr_sites_pattern() {
    local IFS='|'
    printf '\\((%s)\\)$\n' "$*"
}

# jr_slot_lines SLOT HOUR: the log messages of one slot's jobs, in order.
jr_slot_lines() {
    local s=$1 hour=$2
    if [ $((s % 3)) -eq 0 ]; then
        jr_exec_line "/script/S99UPDATE start" 545
        jr_exec_line "/script/S99DIGEST &" 553
        jr_exec_line "/script/db_maintain.sh reindex &" 561
    fi
    [ "$s" -eq 3 ] && jr_exec_line "/script/S99REPORT -t start" 570
    [ "$s" -eq 7 ] && jr_exec_line "/script/S99REPORT -h start" 580
    if [ "$s" -eq 10 ]; then
        jr_exec_line "/script/S99REPORT -d start" 590
        if [ "$hour" -eq 12 ] || [ "$hour" -eq 22 ]; then
            jr_exec_line "/script/purge_by_dbsize.sh &" 596
        fi
    fi
    jr_exec_line "/script/S99REPORT -s start" 606
}

# jr_slot_jobs SLOT HOUR: the stand-in calls ("name<TAB>args") of one slot, sorted.
jr_slot_jobs() {
    jr_slot_lines "$1" "$2" |
        sed -E 's|^main: execute command: '"$VARO_ROOT"'/script/||; s| \([0-9]+\)$||; s| &$||' |
        sed -E 's/^([^ ]+) ?/\1\t/' | LC_ALL=C sort
}

# jr_record_jobs HH:MM-FROM HH:MM-TO: stand-in calls ("name<TAB>args") recorded
# at fake times from FROM up to, not including, TO (same day), sorted.
jr_record_jobs() {
    [ -f "$RECORD" ] || return 0
    awk -F'\t' -v from="$1" -v to="$2" \
        '{ t = substr($1, 12, 5); if (t >= from && t < to) print $2 "\t" $3 }' \
        "$RECORD" | LC_ALL=C sort
}

# jr_record_time NAME ARGS: fake time ("hh:mm:ss") of the first recorded call
# of NAME with ARGS; empty when there is none.
jr_record_time() {
    [ -f "$RECORD" ] || return 0
    awk -F'\t' -v n="$1" -v a="$2" '$2 == n && $3 == a { print substr($1, 12); exit }' "$RECORD"
}

# jr_secs TIME: seconds since midnight of a fake time "hh:mm:ss" (a number is
# taken as seconds already).
jr_secs() {
    local h m s
    [[ $1 == *:* ]] || {
        echo "$1"
        return
    }
    IFS=: read -r h m s <<<"$1"
    echo $((10#$h * 3600 + 10#$m * 60 + 10#$s))
}

# jr_clock SECONDS: the fake time "hh:mm:ss" of seconds since midnight.
jr_clock() { printf '%02d:%02d:%02d' $(($1 / 3600)) $(($1 / 60 % 60)) $(($1 % 60)); }

# expect_time_in WHAT TIME FROM UNTIL: fails unless FROM <= TIME < UNTIL (fake
# times of one day, each "hh:mm:ss" or seconds since midnight).
expect_time_in() {
    local t from until
    [[ $2 =~ ^[0-9]{2}:[0-9]{2}:[0-9]{2}$ ]] || fail "$1: no time [$2]"
    t=$(jr_secs "$2")
    from=$(jr_secs "$3")
    until=$(jr_secs "$4")
    ((t >= from && t < until)) || fail "$1 at $2, not from $(jr_clock "$from") up to $(jr_clock "$until")"
}

# jr_log_time LINE: the fake time ("hh:mm:ss") of a debug log line.
jr_log_time() { sed -E 's/^\[[0-9]{2}\/[0-9]{2} ([0-9:]{8})\].*/\1/' <<<"$1"; }

# jr_record_count NAME ARGS: how often the stand-ins recorded that exact call.
jr_record_count() { standin_call_count "$RECORD" "$1"$'\t'"$2"; }

# jr_recorded NAME ARGS: true once the stand-ins recorded that call.
jr_recorded() { [ "$(jr_record_count "$1" "$2")" -gt 0 ]; }

# expect_text WHAT EXPECTED ACTUAL: compares two multi-line texts, shows a diff.
expect_text() {
    if [ "$2" != "$3" ]; then
        diff -u <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' >&2
        fail "$1 differs (- expected, + actual)"
    fi
}

# jr_reset: a clean installation state between runs of one scenario.
jr_reset() {
    rm -f "$VARO_ROOT"/log/varotasks.debug.* "$RECORD" "$RECORD.pids" "$JR_PIDFILE"
    rm -f "$VARO_ROOT"/config/standin.delay* "$VARO_ROOT"/bin/*_last.pid
    cp "$SANDBOX_TEMPLATE/varo/config/varo.ini" "$VARO_ROOT/config/varo.ini"
}
