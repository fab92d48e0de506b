# shellcheck shell=bash
# The stand-ins' record of a fault row: the calls since a mark, the outage
# actions among them, and the exact jobs of a schedule (faults.sh sources
# it).

[ -z "${_VARO_LIB_CALL_RECORD:-}" ] || return 0
_VARO_LIB_CALL_RECORD=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"

# call_record_mark: what the record holds now is left out of the checks below.
call_record_mark() {
    FAULTS_MARK=0
    [ -f "$RECORD" ] && FAULTS_MARK=$(wc -l <"$RECORD")
}

# call_record_calls: the calls ("name<TAB>arguments") recorded since the mark.
call_record_calls() {
    standin_calls "$RECORD" "${FAULTS_MARK:-0}"
}

# call_record_outage_actions: the recorded recipient-check switches, kills and
# restarts since the mark, in order.
call_record_outage_actions() {
    call_record_calls | grep -E '^(postctl\.sh|rcVaro)	|^S99MANAGER	restart$|^(euqutil|db_maintain)	ended' || true
}

# call_record_jobs_exact ROW EXPECTED: the calls since the mark are exactly the
# lines of EXPECTED ("name<TAB>arguments"), each as often as it is listed
# there, in any order. Waits for background jobs that have yet to record.
call_record_jobs_exact() {
    local row=$1 want have
    want=$(printf '%s\n' "$2" | sed '/^$/d' | LC_ALL=C sort)
    call_record_count_at_least() { [ "$(call_record_calls | wc -l)" -ge "$1" ]; }
    wait_until 20 call_record_count_at_least "$(printf '%s\n' "$want" | sed '/^$/d' | wc -l)"
    have=$(call_record_calls | LC_ALL=C sort)
    if [ "$want" != "$have" ]; then
        diff -u <(printf '%s\n' "$want") <(printf '%s\n' "$have") | sed 's/^/    /' >&2
        fail "$row: jobs recorded differ from the schedule (- prescribed, + recorded)"
    fi
}
