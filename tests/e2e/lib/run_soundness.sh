# shellcheck shell=bash
# Soundness of a job runner run in the fault rows: the calls a run makes, its
# slots worked in order with exactly their jobs, and every announced call
# recorded once (it brings faults.sh and jobrunner.sh).

[ -z "${_VARO_LIB_RUN_SOUNDNESS:-}" ] || return 0
_VARO_LIB_RUN_SOUNDNESS=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"
source "${BASH_SOURCE[0]%/*}/jobrunner.sh"
source "${BASH_SOURCE[0]%/*}/faults.sh"
source "${BASH_SOURCE[0]%/*}/call_record.sh"

# The pace of job-runner rows that expect exact jobs. They start at minute
# 55: slot 11 is worked whatever its jobs take and ends the run, so a loaded
# machine cannot make the schedule skip or add a slot.
# shellcheck disable=SC2034 # read by the scenarios that source this
SOUNDNESS_JR_RATE=120

# soundness_plain_run_calls HOUR MINUTE [HOUR_CALL...]: the calls a run started
# at HOUR:MINUTE makes when no slot overruns: the hour calls given, then the
# slot jobs from the start slot to slot 11.
soundness_plain_run_calls() {
    local hour=$1 minute=$2 slot
    shift 2
    printf '%s\n' "$@"
    slot=$((minute / 5))
    [ $((minute % 5)) -eq 4 ] && slot=$((slot + 1))
    while [ "$slot" -le 11 ]; do
        jr_slot_jobs "$slot" "$hour"
        slot=$((slot + 1))
    done
}

# soundness_log_calls: the calls that the log lines on standard input announce
# ("execute command: ROOT/script/NAME ARGS" and the agent restart), as
# "name<TAB>arguments".
soundness_log_calls() {
    jr_messages - | grep -E 'command: '"$VARO_ROOT"'/script/' |
        sed -E 's|^[a-z_]+: [^:]*command: '"$VARO_ROOT"'/script/||; s| \(-?[0-9]+\)$||; s| &$||' |
        sed -E 's/^([^ ]+) ?/\1\t/'
}

# soundness_slots_sound ROW: the log lines of one run on standard input, from
# its "Enter" on. Each slot is labelled with the day, hour and five-minute
# block of its first line; the labels must strictly increase (no slot worked
# twice, none worked after a later one) and each slot must hold exactly the
# jobs of its number and hour. Prints the labels as "MM/DD HH:slot".
soundness_slots_sound() {
    local row=$1 text labels label previous='' key slot hour lines index=0
    text=$(cat)
    labels=$(printf '%s\n' "$text" | soundness_slot_lines_of 0)
    printf '%s\n' "$labels"
    while read -r label; do
        [ -n "$label" ] || continue
        index=$((index + 1))
        key=$(echo "$label" | awk -F'[ /:]' '{ printf "%02d%02d%02d%02d", $1, $2, $3, $4 }')
        if [ -n "$previous" ] && [ "$key" -le "$previous" ]; then
            fail "$row: slot $label worked after a slot at or past it ($(echo "$labels" | tr '\n' ' '))"
        fi
        previous=$key
        hour=$((10#$(echo "$label" | cut -d' ' -f2 | cut -d: -f1)))
        slot=$(echo "$label" | cut -d: -f2)
        lines=$(printf '%s\n' "$text" | soundness_slot_lines_of "$index" | jr_messages -)
        expect_text "$row: jobs of slot $label" "$(jr_slot_lines "$slot" "$hour")" "$lines"
    done <<<"$labels"
}

# soundness_slot_lines_of N: of the log lines on standard input, the slot-job
# lines of the run's Nth slot (a slot ends with its "S99REPORT -s" line);
# with N = 0, one label per slot ("MM/DD HH:slot", from its first line).
soundness_slot_lines_of() {
    awk -v want="$1" -v sites="$JR_SLOT_SITES" -v last_site="$JR_SLOT_END_SITE" -v report="$JR_SLOT10_SITE" '
        BEGIN { split(sites, list, " "); for (i in list) slot_site[list[i]] = 1 }
        match($0, /\(([0-9]+)\)$/) {
            site = substr($0, RSTART + 1, RLENGTH - 2) + 0
            if (!(site in slot_site)) next
            if (!open) {
                n++
                open = 1
                # Slot 10 may open with the line of a job that is logged
                # once it has ended, maybe in a later block: it is slot 10.
                if (want == 0)
                    printf "%s %s:%d\n", substr($0, 2, 5), substr($0, 8, 2),
                        site == report ? 10 : int(substr($0, 11, 2) / 5)
            }
            if (n == want) print
            if (site == last_site) open = 0
        }'
}

# soundness_slots_expected ROW EXPECTED WORKED: the slot labels a run worked
# (WORKED, as soundness_slots_sound prints them) against the row's own list of
# the slots it must work (EXPECTED, one "MM/DD HH:slot" a line, in order).
# The first, the second (for a row that moves the clock: the first slot after
# the move) and the last must be worked, the last being slot 11 (the run
# reaches its end); any other may only be missing, never added: a slot whose
# waited-for jobs overran its end on a loaded machine makes the schedule skip
# the next one.
soundness_slots_expected() {
    local row=$1 want have label skipped=0
    want=$(printf '%s\n' "$2" | sed '/^$/d')
    have=$(printf '%s\n' "$3" | sed '/^$/d')
    [[ $(printf '%s\n' "$want" | tail -n 1) == *:11 ]] || fail "$row: the expected slots do not end at slot 11"
    expect_eq "$row: first slot" "$(head -n 1 <<<"$want")" "$(head -n 1 <<<"$have")"
    expect_eq "$row: second slot" "$(sed -n 2p <<<"$want")" "$(sed -n 2p <<<"$have")"
    expect_eq "$row: last slot" "$(tail -n 1 <<<"$want")" "$(tail -n 1 <<<"$have")"
    while read -r label; do
        grep -qxF "$label" <<<"$want" || fail "$row: slot $label worked, not expected ($(echo $want))"
    done <<<"$have"
    while read -r label; do
        grep -qxF "$label" <<<"$have" || skipped=$((skipped + 1))
    done <<<"$want"
    measured "$row" "slots_skipped=$skipped"
}

# soundness_run_sound ROW LOG HOUR_LINES [SLOTS]: the run that LOG holds (from
# its "Enter") ended with "Left"; its hour-job messages are HOUR_LINES; its
# slots are sound (soundness_slots_sound) and, when SLOTS is given, those the
# row expects (soundness_slots_expected); every call it announced was recorded
# once since the mark, and nothing else. Slots that overran waited-for jobs
# made the schedule skip are not missed, so this holds on a loaded machine
# too.
soundness_run_sound() {
    local row=$1 log=$2 messages slots
    messages=$(sed -n '/(193)$/,$p' "$log" | jr_messages -)
    expect_text "$row: hour jobs" "$3" \
        "$(printf '%s\n' "$messages" |
            grep -E "$(jr_sites_pattern $JR_HOUR_SITES)")"
    expect_eq "$row: last message" "main: Left (636)" "$(printf '%s\n' "$messages" | tail -n 1)"
    slots=$(sed -n '/(193)$/,$p' "$log" | soundness_slots_sound "$row") || exit 1
    measured "$row" "slots=[$(echo "$slots" | tr '\n' ' ' | sed 's/ $//')]"
    [ -z "${4:-}" ] || soundness_slots_expected "$row" "$4" "$slots"
    call_record_jobs_exact "$row" "$(sed -n '/(193)$/,$p' "$log" | soundness_log_calls)"
}
