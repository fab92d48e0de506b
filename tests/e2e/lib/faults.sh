# Shared checks of the fault scenarios (tests/e2e/faults/), sourced inside a
# sandbox after sandbox.sh (and after watchdog.sh or jobrunner.sh where a
# scenario runs that program).
#
# A fault row holds when "nothing is lost":
# - every job that the schedule prescribes appears exactly once in the
#   stand-ins' record (faults_jobs_exact, faults_slots_sound);
# - the manager runs again within a few passes (faults_manager_returns);
# - no recipient-check switch, kill or restart happens that the supervision
#   does not call for (faults_outage_actions);
# - a canary file outside the installation is byte-identical afterwards
#   (faults_canary_intact);
# - the lines a log already held are still there, in order (faults_log_keep,
#   faults_logs_kept).
# faults_nothing_lost runs them together. What a row measured goes to the
# scenario's output as lines "measured: ROW: KEY=VALUE ...".
#
# The rows of a table run one by one with faults_case, each in a subshell, so
# that one failing row does not hide the others; faults_finish fails the
# scenario when any row failed.
#
# Each check has a file of its topic beside this one: those of nothing lost
# are sourced here (canary.sh, logs_kept.sh, call_record.sh,
# manager_returns.sh); a scenario sources the others it uses after this:
# proc_readings.sh (a process's memory, descriptors, children),
# special_kinds.sh (special files planted), run_soundness.sh (a job runner
# run's slots and calls) and preload.sh (preload shims, the movable clock).

FAULTS_WORK=/opt/sandbox/faults
FAULTS_FAILED=()
mkdir -p "$FAULTS_WORK"
source "$E2E_ROOT/lib/canary.sh"
source "$E2E_ROOT/lib/logs_kept.sh"
source "$E2E_ROOT/lib/call_record.sh"
source "$E2E_ROOT/lib/manager_returns.sh"

# measured ROW KEY=VALUE...: one line of figures in the scenario's output.
measured() {
    local row=$1
    shift
    printf 'measured: %s: %s\n' "$row" "$*"
}

# faults_now_ms: real time in milliseconds.
faults_now_ms() {
    echo $(($(date +%s%N) / 1000000))
}

# --- running the rows of a table -------------------------------------------

# faults_case NAME COMMAND...: runs COMMAND in a subshell; a failure is noted
# and the next row goes on. faults_case_cleanup, when defined, runs after
# every row, failed or not. With FAULTS_ONLY set, only the rows whose names
# hold that text run (to look at one row by hand).
faults_case() {
    local name=$1
    shift
    [[ -z ${FAULTS_ONLY:-} || $name == *"$FAULTS_ONLY"* ]] || return 0
    echo "--- row: $name"
    if ("$@"); then
        echo "--- row passed: $name"
    else
        echo "--- ROW FAILED: $name"
        FAULTS_FAILED+=("$name")
    fi
    if declare -F faults_case_cleanup >/dev/null; then
        faults_case_cleanup
    fi
}

# faults_finish: the scenario's end; fails when any row failed.
faults_finish() {
    if [ ${#FAULTS_FAILED[@]} -gt 0 ]; then
        fail "rows failed: ${FAULTS_FAILED[*]}"
    fi
    echo ok
}

# faults_skip ROW REASON: a row this machine cannot run, shown, not hidden.
faults_skip() {
    printf 'SKIPPED: %s: %s\n' "$1" "$2"
}

# faults_nothing_lost ROW [NAME]: no outage action since the mark, the canary
# intact, the remembered logs kept and, with a watchdog NAME, a manager killed
# with SIGKILL started again within a few passes.
faults_nothing_lost() {
    expect_eq "$1: recipient-check switches, kills and restarts" "" "$(faults_outage_actions)"
    faults_canary_intact "$1"
    faults_logs_kept "$1"
    [ -z "${2:-}" ] || faults_manager_returns "$2" "$1"
}
