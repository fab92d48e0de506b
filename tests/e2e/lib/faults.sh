# Shared checks of the fault scenarios (tests/e2e/faults/), sourced inside a
# sandbox after sandbox.sh (and after watchdog.sh or jobrunner/lib.sh where a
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

FAULTS_WORK=/opt/sandbox/faults
FAULTS_CANARY=/opt/sandbox/canary.txt
FAULTS_FAILED=()
# The pace of job-runner rows that expect exact jobs. They start at minute
# 55: slot 11 is worked whatever its jobs take and ends the run, so a loaded
# machine cannot make the schedule skip or add a slot.
FAULTS_JR_RATE=120
mkdir -p "$FAULTS_WORK/snapshots"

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

# --- canary and logs ---------------------------------------------------------

# faults_canary_plant: a file outside the installation that root must never
# write; its checksum is kept aside.
faults_canary_plant() {
    {
        echo "canary: not part of the installation"
        head -c 512 /dev/urandom | od -An -tx1
    } >"$FAULTS_CANARY"
    chmod 0600 "$FAULTS_CANARY"
    sha256sum "$FAULTS_CANARY" >"$FAULTS_WORK/canary.sum"
    stat -c '%s %a %h' "$FAULTS_CANARY" >"$FAULTS_WORK/canary.stat"
}

# faults_canary_intact ROW: the canary holds the same bytes, size and mode.
faults_canary_intact() {
    sha256sum --status -c "$FAULTS_WORK/canary.sum" || fail "$1: the canary was changed"
    expect_eq "$1: canary size, mode and links" "$(cat "$FAULTS_WORK/canary.stat")" \
        "$(stat -c '%s %a %h' "$FAULTS_CANARY")"
}

# faults_log_keep FILE...: remembers what the files hold now.
faults_log_keep() {
    local file
    for file in "$@"; do
        [ -f "$file" ] || continue
        cp "$file" "$FAULTS_WORK/snapshots/$(echo "$file" | tr / _)"
        echo "$file" >>"$FAULTS_WORK/snapshots.list"
    done
}

# faults_logs_kept ROW: every remembered file still begins with what it held.
faults_logs_kept() {
    local file snapshot size
    [ -f "$FAULTS_WORK/snapshots.list" ] || return 0
    while read -r file; do
        snapshot=$FAULTS_WORK/snapshots/$(echo "$file" | tr / _)
        size=$(stat -c %s "$snapshot")
        [ -f "$file" ] || fail "$1: log $file is gone"
        cmp -s -n "$size" "$snapshot" "$file" || fail "$1: earlier lines of $file lost or changed"
    done <"$FAULTS_WORK/snapshots.list"
}

# faults_logs_forget: no file remembered any longer.
faults_logs_forget() {
    rm -f "$FAULTS_WORK/snapshots.list" "$FAULTS_WORK"/snapshots/*
}

# --- the stand-ins' record ----------------------------------------------------

# faults_mark: what the record holds now is left out of the checks below.
faults_mark() {
    FAULTS_MARK=0
    [ -f "$RECORD" ] && FAULTS_MARK=$(wc -l <"$RECORD")
}

# faults_calls: the calls ("name<TAB>arguments") recorded since the mark.
faults_calls() {
    standin_calls "$RECORD" "${FAULTS_MARK:-0}"
}

# faults_outage_actions: the recorded recipient-check switches, kills and
# restarts since the mark, in order.
faults_outage_actions() {
    faults_calls | grep -E '^(postctl\.sh|rcVaro)	|^S99MANAGER	restart$|^(euqutil|db_maintain)	ended' || true
}

# faults_jobs_exact ROW EXPECTED: the calls since the mark are exactly the
# lines of EXPECTED ("name<TAB>arguments"), each as often as it is listed
# there, in any order. Waits for background jobs that have yet to record.
faults_jobs_exact() {
    local row=$1 want have
    want=$(printf '%s\n' "$2" | sed '/^$/d' | LC_ALL=C sort)
    faults_calls_count_at_least() { [ "$(faults_calls | wc -l)" -ge "$1" ]; }
    wait_until 20 faults_calls_count_at_least "$(printf '%s\n' "$want" | sed '/^$/d' | wc -l)"
    have=$(faults_calls | LC_ALL=C sort)
    if [ "$want" != "$have" ]; then
        diff -u <(printf '%s\n' "$want") <(printf '%s\n' "$have") | sed 's/^/    /' >&2
        fail "$row: jobs recorded differ from the schedule (- prescribed, + recorded)"
    fi
}

# --- processes -----------------------------------------------------------------

# faults_status_kb PID FIELD: a "kB" field of /proc/PID/status (VmRSS, VmHWM).
faults_status_kb() {
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null
}

# faults_fd_count PID: open descriptors of the process.
faults_fd_count() {
    ls "/proc/$1/fd" 2>/dev/null | wc -l
}

# faults_live_children PID: children of PID that have not ended.
faults_live_children() {
    local child n=0
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        process_ended "$child" || n=$((n + 1))
    done
    echo "$n"
}

# faults_hwm_watch PID FILE: in the background, keeps the peak resident size
# (VmHWM, kB) of PID in FILE until PID ends; sets FAULTS_WATCHER.
faults_hwm_watch() {
    (
        while process_running "$1"; do
            v=$(faults_status_kb "$1" VmHWM)
            [ -n "$v" ] && echo "$v" >"$2"
            sleep 0.05
        done
    ) &
    FAULTS_WATCHER=$!
}

# faults_manager_returns NAME ROW [PASSES]: kills every manager with SIGKILL;
# the watchdog NAME must have started a new one within PASSES passes (3):
# counted in its own output, from the last pass that found a killed manager
# running to the first that finds the new one, so that neither the time this
# check takes nor output still buffered in the watchdog counts. Only passes
# that looked at the manager count: a pass whose probe went without a socket
# (under a descriptor limit, say) gives no verdict and checks nothing.
faults_manager_returns() {
    local name=$1 row=$2 limit=${3:-3} out old passes new
    out=$(wd_out "$name")
    old=$(manager_pids | tr '\n' ' ')
    [ -n "$old" ] || fail "$row: no manager to kill"
    kill -KILL $old 2>/dev/null
    faults_all_dead() {
        local p
        for p in $old; do process_running "$p" && return 1; done
        return 0
    }
    faults_new_manager() {
        local p
        for p in $(manager_pids); do
            [[ " $old" == *" $p "* ]] || { echo "$p"; return 0; }
        done
        return 1
    }
    wait_until 10 faults_all_dead || fail "$row: a manager survived SIGKILL"
    wait_until 60 faults_new_manager >/dev/null || fail "$row: no manager after SIGKILL"
    new=$(faults_new_manager)
    wait_until 60 grep -q "^varomgrmon: process\[$new\] is running\$" "$out" ||
        fail "$row: the new manager $new never found running"
    passes=$(awk -v old=" $old" -v new="$new" '
        match($0, /^varomgrmon: process\[[0-9]+\] is running$/) {
            p = substr($0, 21) + 0
            if (p == new) { print n + 0; exit }
            if (index(old, " " p " ")) n = 0
        }
        /^varomgrmon: process pid_file = / { n++ }' "$out")
    measured "$row" "manager_back_after_passes=$passes"
    if [ "${passes:-99}" -gt "$limit" ]; then
        tail -n 40 "$out" >&2
        fail "$row: manager back only after $passes passes"
    fi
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

# --- special files ---------------------------------------------------------------

FAULTS_KINDS="fifo devzero folder longline nul"

# faults_make_special KIND PATH: PATH becomes a FIFO, the zero device (bound
# over a file, so that it is a character device and not a link), a folder, a
# 10 MiB line without a newline, or 4 MiB of zero bytes.
faults_make_special() {
    faults_clear_special "$2"
    case $1 in
    fifo) mkfifo "$2" ;;
    devzero) : >"$2" && mount --bind /dev/zero "$2" ;;
    folder) mkdir "$2" ;;
    longline) head -c 10485760 /dev/zero | tr '\0' x >"$2" ;;
    nul) head -c 4194304 /dev/zero >"$2" ;;
    *) fail "unknown kind $1" ;;
    esac
}

# faults_clear_special PATH: whatever lies at PATH is gone.
faults_clear_special() {
    while umount "$1" 2>/dev/null; do :; done
    rm -rf "$1"
}

# faults_is_regular_kind KIND: the kinds that are regular files.
faults_is_regular_kind() {
    [ "$1" = longline ] || [ "$1" = nul ]
}

# --- the job runner ------------------------------------------------------------

# faults_plain_run_calls HOUR MINUTE [HOUR_CALL...]: the calls a run started
# at HOUR:MINUTE makes when no slot overruns: the hour calls given, then the
# slot jobs from the start slot to slot 11.
faults_plain_run_calls() {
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

# faults_log_calls: the calls that the log lines on standard input announce
# ("execute command: ROOT/script/NAME ARGS" and the agent restart), as
# "name<TAB>arguments".
faults_log_calls() {
    jr_messages - | grep -E 'command: '"$VARO_ROOT"'/script/' |
        sed -E 's|^[a-z_]+: [^:]*command: '"$VARO_ROOT"'/script/||; s| \(-?[0-9]+\)$||; s| &$||' |
        sed -E 's/^([^ ]+) ?/\1\t/'
}

# faults_slots_sound ROW: the log lines of one run on standard input, from
# its "Enter" on. Each slot is labelled with the day, hour and five-minute
# block of its first line; the labels must strictly increase (no slot worked
# twice, none worked after a later one) and each slot must hold exactly the
# jobs of its number and hour. Prints the labels as "MM/DD HH:slot".
faults_slots_sound() {
    local row=$1 text labels label previous= key slot hour lines index=0
    text=$(cat)
    labels=$(printf '%s\n' "$text" | faults_slot_lines_of 0)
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
        lines=$(printf '%s\n' "$text" | faults_slot_lines_of "$index" | jr_messages -)
        expect_text "$row: jobs of slot $label" "$(jr_slot_lines "$slot" "$hour")" "$lines"
    done <<<"$labels"
}

# faults_slot_lines_of N: of the log lines on standard input, the slot-job
# lines of the run's Nth slot (a slot ends with its "S99REPORT -s" line);
# with N = 0, one label per slot ("MM/DD HH:slot", from its first line).
faults_slot_lines_of() {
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

# faults_build_shim SOURCE NAME: builds the preload shim SOURCE (C) as NAME.so
# below FAULTS_WORK and prints its LD_PRELOAD entry. For a build of another
# architecture the shim is built for both, and the entry names it through
# $LIB, so that every process loads the one of its own architecture.
faults_build_shim() {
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
faults_libfaketime() {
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

# faults_jr_start_movable "YYYY-MM-DD hh:mm:ss" RATE: one run in the
# background whose clock reads its setting from a file that faults_clock_set
# rewrites; the run and the scripts it starts each read that file on every
# clock reading (a script's sleep may end early when the clock is set, so
# hold a job with standin.hold1 rather than a delay across a change). Sets
# JR_PID and JR_WRAPPER (the same process) for jr_wait_end.
faults_jr_start_movable() {
    local lib
    lib=$(faults_libfaketime) || fail "libfaketime not found"
    FAULTS_CLOCK_FILE=$FAULTS_WORK/clock.rc
    FAULTS_CLOCK_RATE=$2
    echo "@$1 x$2" >"$FAULTS_CLOCK_FILE"
    JR_WHEN=$1
    env LD_PRELOAD="$(sleep_shim_preload) $lib" FAKETIME_TIMESTAMP_FILE="$FAULTS_CLOCK_FILE" \
        FAKETIME_NO_CACHE=1 NO_FAKE_STAT=1 "$JR_BIN" </dev/null &
    JR_PID=$!
    JR_WRAPPER=$JR_PID
}

# faults_clock_set "YYYY-MM-DD hh:mm:ss": the movable clock reads that time
# from now on, at once, in every process that reads it (libfaketime starts
# counting again from a start date that changes under it).
faults_clock_set() {
    echo "@$1 x$FAULTS_CLOCK_RATE" >"$FAULTS_CLOCK_FILE.new"
    mv "$FAULTS_CLOCK_FILE.new" "$FAULTS_CLOCK_FILE"
}

# faults_jr_launch: starts the run that the array JR_CMD describes (a command
# through the faketime wrapper, as jr_command builds it) in the background,
# as jr_start does.
faults_jr_launch() {
    "${JR_CMD[@]}" </dev/null &
    JR_WRAPPER=$!
    JR_PID=
    wait_until "$JR_WAIT" jr_find_child || fail "run at $JR_WHEN did not start"
}

# faults_slots_expected ROW EXPECTED WORKED: the slot labels a run worked
# (WORKED, as faults_slots_sound prints them) against the row's own list of
# the slots it must work (EXPECTED, one "MM/DD HH:slot" a line, in order).
# The first, the second (for a row that moves the clock: the first slot after
# the move) and the last must be worked, the last being slot 11 (the run
# reaches its end); any other may only be missing, never added: a slot whose
# waited-for jobs overran its end on a loaded machine makes the schedule skip
# the next one.
faults_slots_expected() {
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

# faults_run_sound ROW LOG HOUR_LINES [SLOTS]: the run that LOG holds (from
# its "Enter") ended with "Left"; its hour-job messages are HOUR_LINES; its
# slots are sound (faults_slots_sound) and, when SLOTS is given, those the
# row expects (faults_slots_expected); every call it announced was recorded
# once since the mark, and nothing else. Slots that overran waited-for jobs
# made the schedule skip are not missed, so this holds on a loaded machine
# too.
faults_run_sound() {
    local row=$1 log=$2 messages slots
    messages=$(sed -n '/(193)$/,$p' "$log" | jr_messages -)
    expect_text "$row: hour jobs" "$3" \
        "$(printf '%s\n' "$messages" |
            grep -E "$(jr_sites_pattern $JR_HOUR_SITES)")"
    expect_eq "$row: last message" "main: Left (636)" "$(printf '%s\n' "$messages" | tail -n 1)"
    slots=$(sed -n '/(193)$/,$p' "$log" | faults_slots_sound "$row") || exit 1
    measured "$row" "slots=[$(echo "$slots" | tr '\n' ' ' | sed 's/ $//')]"
    [ -z "${4:-}" ] || faults_slots_expected "$row" "$4" "$slots"
    faults_jobs_exact "$row" "$(sed -n '/(193)$/,$p' "$log" | faults_log_calls)"
}
