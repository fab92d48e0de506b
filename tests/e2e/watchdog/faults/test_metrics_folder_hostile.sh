# shellcheck shell=bash
# Fault row "metrics folder hostile": VARO_METRICS_DIR names a folder that
# works against the watchdog's metrics file, one way a row:
# - a symbolic link at varomgrmon.prom to the canary outside: the canary
#   stays byte-identical and the name becomes a regular file;
# - links at the names a writer might take for its temporary file (fixed
#   names beside the file, and once the watchdog's pid is known, names with
#   its pid), to the canary and to files that do not exist outside: the
#   canary stays, nothing is created outside, each link stays as planted;
# - a FIFO at varomgrmon.prom, no reader on it: replaced, never opened;
# - a read-only folder (a read-only bind mount) and a full small tmpfs, each
#   after the file was written once: the old file stays as it was and no
#   temporary file is left; once the folder takes writes again, the new file
#   counts the skipped writes;
# - VARO_METRICS_DIR naming a FIFO: nothing blocks; once a folder lies at the
#   name, its file counts the writes skipped before;
# - temporary files that killed watchdogs left (regular files named as the
#   watchdog's own): gone after the first write, also after a watchdog killed
#   with SIGKILL; the job runner's, and a link and a folder named like the
#   watchdog's, stay.
# In every row the watchdog goes on with its passes and its keep-alives (one
# at least a pass), starts a killed manager again (a changed pass, whose file
# is due at once) and ends on SIGTERM with status 0; the canary stays.
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/faults.sh"
source "$E2E_ROOT/lib/operator_view.sh"

canary_plant
notify=/opt/sandbox/notify.sock
outside=/opt/sandbox/outside
mkdir -p "$outside"
journal_listen
status_listen "$notify"
"$VARO_ROOT/script/S99MANAGER" start
wait_until 10 manager_running || fail "no manager"

faults_case_cleanup() {
    local pid dir
    for pid in $(cat "$FAULTS_WORK"/wd*.pid 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null
        wait_until 10 process_ended "$pid"
    done
    rm -f "$FAULTS_WORK"/wd*.pid "$VARO_ROOT/bin/varomgrmon.pid"
    for dir in /opt/sandbox/metrics-*; do
        while umount "$dir" 2>/dev/null; do :; done
        rm -rf "$dir"
    done
    # Each row finds the outside as planted, whatever the row before did.
    rm -rf "${outside:?}"/* "$outside"/.[!.]*
    canary_plant
}

# hostile_start ROW FOLDER: the watchdog as ROW, with VARO_METRICS_DIR set to
# FOLDER; sets WD to its pid.
hostile_start() {
    # shellcheck disable=SC2034 # read by wd_launch (lib/watchdog.sh)
    WD_ENV=(NOTIFY_SOCKET="$notify" VARO_METRICS_DIR="$2")
    wd_launch "$1" -debug
    WD=$(wd_child_pid "$1")
    echo "$WD" >"$FAULTS_WORK/wd.pid"
}

# keeps_going ROW PASSES: the watchdog makes PASSES more passes, with a
# keep-alive for each at least.
keeps_going() {
    local mark pings passes
    mark=$(notify_mark)
    passes=$(wd_passes "$1")
    wait_passes "$1" "$2" 60
    pings=$(notify_count_after "$mark")
    passes=$(($(wd_passes "$1") - passes))
    [ "$pings" -ge "$passes" ] || fail "$1: $pings keep-alives in $passes passes"
}

# hostile_stop ROW: SIGTERM ends the watchdog with status 0.
hostile_stop() {
    kill -TERM "$WD"
    expect_eq "$1: exit status" 0 "$(wd_wait_exit "$1" "$WD" 20)"
}

# regular_file PATH: a regular file, not a link.
regular_file() {
    [ -f "$1" ] && [ ! -L "$1" ]
}

# file_passes PATH: the passes the metrics file at PATH counts, read only
# from a regular file.
file_passes() {
    regular_file "$1" && sed -n 's/^varomgrmon_passes_total //p' "$1"
}

# skipped_counted PATH: the metrics file at PATH counts a skipped write.
skipped_counted() {
    regular_file "$1" && [ "$(sed -n 's/^varomgrmon_metrics_writes_skipped_total //p' "$1")" -gt 0 ] 2>/dev/null
}

# outside_untouched ROW: the canary as planted, nothing created beside it.
outside_untouched() {
    canary_intact "$1"
    expect_eq "$1: files created outside" "" "$(ls -A "$outside")"
}

# parses ROW PATH: the file as a scraper reads it.
parses() {
    metrics_summaries "$2" >/dev/null
}

link_at_name_row() {
    local row=link-at-name folder=/opt/sandbox/metrics-link
    mkdir "$folder"
    ln -s "$CANARY_FILE" "$folder/$METRICS_NAME"
    hostile_start "$row" "$folder"
    keeps_going "$row" 3
    outside_untouched "$row"
    wait_until 10 regular_file "$folder/$METRICS_NAME" ||
        fail "$row: $METRICS_NAME is still $(stat -c %F "$folder/$METRICS_NAME") -> $(readlink "$folder/$METRICS_NAME")"
    parses "$row" "$folder/$METRICS_NAME"
    manager_returns "$row" "$row"
    keeps_going "$row" 2
    outside_untouched "$row"
    expect_eq "$row: files in the folder" "$METRICS_NAME" "$(ls -A "$folder")"
    hostile_stop "$row"
}

# plant_link FOLDER NAME TARGET: a link at NAME, remembered for still_planted.
plant_link() {
    ln -s "$3" "$1/$2" || fail "cannot plant $2"
    printf '%s -> %s\n' "$2" "$3" >>"$FAULTS_WORK/planted"
}

# still_planted ROW FOLDER: every planted link is there as planted.
still_planted() {
    local name target
    while read -r name _ target; do
        [ -L "$2/$name" ] && [ "$(readlink "$2/$name")" = "$target" ] ||
            fail "$1: the link $name was replaced or removed"
    done <"$FAULTS_WORK/planted"
}

temporary_names_row() {
    local row=temporary-names folder=/opt/sandbox/metrics-temporary name n=0 passes
    mkdir "$folder"
    : >"$FAULTS_WORK/planted"
    for name in ".$METRICS_NAME.tmp" "$METRICS_NAME.tmp" ".$METRICS_NAME.new" "$METRICS_NAME.new" \
        ".$METRICS_NAME" "$METRICS_NAME~" ".$METRICS_NAME.swp" ".$METRICS_NAME.part" \
        "$METRICS_NAME.lock" ".${METRICS_NAME%.prom}.tmp"; do
        n=$((n + 1))
        # Every other one leads to a file that does not exist: one created
        # through the link would show outside.
        if ((n % 2)); then
            plant_link "$folder" "$name" "$CANARY_FILE"
        else
            plant_link "$folder" "$name" "$outside/created-through-$n"
        fi
    done
    hostile_start "$row" "$folder"
    # Names with the pid, for every write from now on.
    for name in ".$METRICS_NAME.tmp.$WD" ".$METRICS_NAME.$WD" "$METRICS_NAME.$WD" \
        ".$METRICS_NAME.tmp.$WD.0000000000000000"; do
        n=$((n + 1))
        plant_link "$folder" "$name" "$outside/created-through-$n"
    done
    wait_until 20 regular_file "$folder/$METRICS_NAME" || fail "$row: no metrics file written"
    passes=$(file_passes "$folder/$METRICS_NAME")
    manager_returns "$row" "$row"
    # The changed pass's file, written with every link in place.
    wait_until 20 at_least $((passes + 1)) file_passes "$folder/$METRICS_NAME" ||
        fail "$row: the metrics file was not written again"
    keeps_going "$row" 2
    parses "$row" "$folder/$METRICS_NAME"
    outside_untouched "$row"
    still_planted "$row" "$folder"
    expect_eq "$row: files in the folder" "$( (cut -d' ' -f1 "$FAULTS_WORK/planted"; echo "$METRICS_NAME") | sort)" \
        "$(ls -A "$folder" | sort)"
    hostile_stop "$row"
}

fifo_at_name_row() {
    local row=fifo-at-name folder=/opt/sandbox/metrics-fifo-name
    mkdir "$folder"
    mkfifo "$folder/$METRICS_NAME"
    hostile_start "$row" "$folder"
    keeps_going "$row" 3
    wait_until 10 regular_file "$folder/$METRICS_NAME" || fail "$row: the FIFO was not replaced"
    parses "$row" "$folder/$METRICS_NAME"
    manager_returns "$row" "$row"
    keeps_going "$row" 2
    expect_eq "$row: files in the folder" "$METRICS_NAME" "$(ls -A "$folder")"
    outside_untouched "$row"
    hostile_stop "$row"
}

# unwritable_row ROW FOLDER BREAK MEND [FILES_WHILE_BROKEN]: the file is
# written once, BREAK makes the folder refuse writes, the watchdog goes on
# (and a killed manager is started again, a pass whose file is due), the old
# file stays as it was and no temporary file is left (the folder holds
# FILES_WHILE_BROKEN, the file's name unless given); after MEND the next file
# counts the skipped writes.
unwritable_row() {
    local row=$1 folder=$2 break_it=$3 mend=$4 files=${5:-$METRICS_NAME} old=$FAULTS_WORK/old.prom
    hostile_start "$row" "$folder"
    wait_until 20 regular_file "$folder/$METRICS_NAME" || fail "$row: no metrics file written"
    keeps_going "$row" 1
    $break_it || fail "$row: cannot make the folder refuse writes"
    cp "$folder/$METRICS_NAME" "$old"
    manager_returns "$row" "$row"
    # Longer than the refresh time as well.
    keeps_going "$row" 8
    cmp -s "$old" "$folder/$METRICS_NAME" || fail "$row: the old file was changed: $(diff "$old" "$folder/$METRICS_NAME" | head -n 6)"
    expect_eq "$row: files in the folder while it refuses writes" "$files" "$(ls -A "$folder" | tr '\n' ' ' | sed 's/ $//')"
    $mend || fail "$row: cannot make the folder take writes again"
    wait_until 30 skipped_counted "$folder/$METRICS_NAME" ||
        fail "$row: no file counting the skipped writes ($(grep skipped_total "$folder/$METRICS_NAME" | tail -n 1))"
    parses "$row" "$folder/$METRICS_NAME"
    measured "$row" "$(grep '^varomgrmon_metrics_writes_skipped_total ' "$folder/$METRICS_NAME" | tr ' ' =)"
    keeps_going "$row" 2
    outside_untouched "$row"
    hostile_stop "$row"
}

read_only_row() {
    local folder=/opt/sandbox/metrics-ro source=/opt/sandbox/metrics-rw
    mkdir "$folder" "$source"
    mount --bind "$source" "$folder" || fail "read-only: cannot bind the folder"
    ro_break() { mount -o remount,bind,ro "$folder" && ! touch "$folder/.probe" 2>/dev/null; }
    ro_mend() { mount -o remount,bind,rw "$folder"; }
    unwritable_row read-only "$folder" ro_break ro_mend
    expect_eq "read-only: files in the folder" "$METRICS_NAME" "$(ls -A "$source")"
}

full_row() {
    local folder=/opt/sandbox/metrics-full
    mkdir "$folder"
    mount -t tmpfs -o size=64k,mode=0755 metrics-full "$folder" || fail "full: no tmpfs"
    # Filled until the file system says it is full.
    full_break() {
        dd if=/dev/zero of="$folder/filler" bs=4096 2>/dev/null
        [ "$(df --output=avail -B1 "$folder" | tail -n 1 | tr -d ' ')" -eq 0 ]
    }
    full_mend() { rm -f "$folder/filler"; }
    unwritable_row full "$folder" full_break full_mend "filler $METRICS_NAME"
}

fifo_folder_row() {
    local row=fifo-folder path=/opt/sandbox/metrics-fifo
    mkfifo "$path"
    hostile_start "$row" "$path"
    manager_returns "$row" "$row"
    keeps_going "$row" 8
    [ -p "$path" ] || fail "$row: the FIFO was replaced"
    outside_untouched "$row"
    rm "$path"
    mkdir "$path"
    wait_until 30 skipped_counted "$path/$METRICS_NAME" || fail "$row: no file counting the skipped writes"
    parses "$row" "$path/$METRICS_NAME"
    measured "$row" "$(grep '^varomgrmon_metrics_writes_skipped_total ' "$path/$METRICS_NAME" | tr ' ' =)"
    hostile_stop "$row"
}

# absent PATH: nothing at PATH, not even a link.
absent() {
    [ ! -e "$1" ] && [ ! -L "$1" ]
}

leftovers_row() {
    local row=leftovers folder=/opt/sandbox/metrics-leftovers kept ours=.$METRICS_NAME.tmp
    mkdir "$folder"
    echo left >"$folder/$ours.4194301.0123456789abcdef"
    echo left >"$folder/.varotasks.prom.tmp.4194301.0123456789abcdef"
    ln -s "$CANARY_FILE" "$folder/$ours.4194302.0123456789abcdef"
    mkdir "$folder/$ours.4194303.0123456789abcdef"
    # shellcheck disable=SC2010 # the folder holds only the names planted above
    kept=$(cd "$folder" && ls -A | grep -v "^$ours.4194301" | sort)
    hostile_start "$row" "$folder"
    wait_until 20 regular_file "$folder/$METRICS_NAME" || fail "$row: no metrics file written"
    wait_until 10 absent "$folder/$ours.4194301.0123456789abcdef" ||
        fail "$row: the leftover of an earlier watchdog is still there"
    kill -KILL "$WD"
    wd_wait_exit "$row" "$WD" >/dev/null
    # What a kill between naming the file and renaming it leaves.
    echo left >"$folder/$ours.$WD.fedcba9876543210"
    hostile_start "$row-again" "$folder"
    wait_until 20 absent "$folder/$ours.$WD.fedcba9876543210" ||
        fail "$row: the killed watchdog's temporary file is still there"
    keeps_going "$row-again" 2
    expect_eq "$row: files in the folder" "$( (echo "$kept"; echo "$METRICS_NAME") | sort)" \
        "$(ls -A "$folder" | sort)"
    outside_untouched "$row"
    hostile_stop "$row-again"
}

faults_case link-at-name link_at_name_row
faults_case temporary-names temporary_names_row
faults_case fifo-at-name fifo_at_name_row
faults_case read-only read_only_row
faults_case full full_row
faults_case fifo-folder fifo_folder_row
faults_case leftovers leftovers_row
faults_finish
