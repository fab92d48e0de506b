# shellcheck shell=bash
# Shared checks of the fault scenarios (tests/e2e/faults/), sourced inside a
# sandbox.
#
# A fault row holds when "nothing is lost":
# - every job that the schedule prescribes appears exactly once in the
#   stand-ins' record (call_record_jobs_exact, soundness_slots_sound);
# - the manager runs again within a few passes (manager_returns);
# - no recipient-check switch, kill or restart happens that the supervision
#   does not call for (call_record_outage_actions);
# - a canary file outside the installation is byte-identical afterwards
#   (canary_intact);
# - the lines a log already held are still there, in order (logs_keep,
#   logs_kept).
# faults_nothing_lost runs them together. What a row measured goes to the
# scenario's output as lines "measured: ROW: KEY=VALUE ...".
#
# The rows of a table run one by one with faults_case, each in a subshell, so
# that one failing row does not hide the others; faults_finish fails the
# scenario when any row failed.
#
# Each check has a file of its topic beside this one: those of nothing lost
# are sourced here (canary.sh, logs_kept.sh, call_record.sh,
# manager_returns.sh); a scenario sources the others it uses itself:
# proc_readings.sh (a process's memory, descriptors, children),
# special_kinds.sh (special files planted), run_soundness.sh (a job runner
# run's slots and calls) and preload.sh (preload shims, the movable clock).

[ -z "${_VARO_LIB_FAULTS:-}" ] || return 0
_VARO_LIB_FAULTS=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"

FAULTS_WORK=/opt/sandbox/faults
FAULTS_FAILED=()
mkdir -p "$FAULTS_WORK"
source "${BASH_SOURCE[0]%/*}/canary.sh"
source "${BASH_SOURCE[0]%/*}/logs_kept.sh"
source "${BASH_SOURCE[0]%/*}/call_record.sh"
source "${BASH_SOURCE[0]%/*}/manager_returns.sh"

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
    expect_eq "$1: recipient-check switches, kills and restarts" "" "$(call_record_outage_actions)"
    canary_intact "$1"
    logs_kept "$1"
    [ -z "${2:-}" ] || manager_returns "$2" "$1"
}
