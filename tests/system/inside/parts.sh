# shellcheck shell=bash
# The parts of the 32-bit system tests (sourced by main.sh, inside the
# guest). Each part_NAME runs in a subshell of its own and fails by its
# status; expect records a failed check and lets the part go on.

varo=/opt/kelp/varo
unit=varomgrmon.service
# The installed programs, copied where the end-to-end scenarios and bench/
# take a build: watchdog/, jobrunner/, lib/ (the watchdog's run path,
# $ORIGIN/../lib) and the stand-ins of sandbox/.
bin=/var/tmp/varo-bin
part_status=0

expect() {
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: expected [$2], got [$3]" >&2
        part_status=1
    fi
}
say() { printf '   %s\n' "$*"; }

# elf_kind FILE: "class machine" of an ELF file: "1 3" for 32-bit i386.
elf_kind() {
    echo "$(od -An -tu1 -j4 -N1 "$1" | tr -d ' ') $(od -An -tu2 -j18 -N2 "$1" | tr -d ' ')"
}

# The life cycle's settings and helpers, run on this system itself.
# shellcheck disable=SC2154 # handin and project: main.sh sets them
lifecycle_setup() {
    build=$handin/build
    packages=$handin/packages
    arch=i386
    tmp=$(mktemp -d /var/tmp/varo-lifecycle.XXXXXX)
    root=
    emulate=
    inside() { "$@"; }
    source "$project/tests/package/lifecycle_lib.sh"
}

part_arch() {
    say "kernel $(uname -r) $(uname -m), $(getconf LONG_BIT)-bit longs," \
        "processor: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
    expect "uname -m" i686 "$(uname -m)"
    expect "getconf LONG_BIT" 32 "$(getconf LONG_BIT)"
    # No emulator in between: a process's executable is the program itself.
    local exe
    exe=$(readlink /proc/self/exe)
    say "readlink /proc/self/exe: $exe"
    expect "/proc/self/exe" "$(command -v readlink)" "$exe"
    expect "ELF class and machine of $exe" "1 3" "$(elf_kind "$exe")"
    local deb unpacked
    unpacked=$(mktemp -d)
    for deb in "$handin"/packages/i386/*.deb; do
        dpkg-deb -x "$deb" "$unpacked"
    done
    for exe in "$unpacked$varo"/bin/varomgrmon "$unpacked$varo"/bin/varotasks "$unpacked$varo"/lib/libvarocommon.so; do
        expect "ELF class and machine of ${exe#"$unpacked"}" "1 3" "$(elf_kind "$exe")"
        say "${exe#"$unpacked"}: $(file -b "$exe" | cut -d, -f1-2)"
    done
    rm -rf "$unpacked"
    return $part_status
}

part_lifecycle() {
    lifecycle_setup
    # The whole guest runs in a software emulator, several times slower than
    # the machine under it: a pass takes longer than on a real appliance.
    LIFECYCLE_SLACK=${LIFECYCLE_SLACK:-30}
    lay_out_installation || { echo "FAIL: the stand-in installation could not be laid out" >&2; return 1; }
    lay_out_packages || { echo "FAIL: the packages could not be laid out" >&2; return 1; }
    lifecycle_steps
    rm -rf "$tmp"
    return $status
}

# install_packages: a fresh stand-in installation, the packages installed
# and the watchdog running under systemd; the installed programs copied to
# $bin for the scenarios.
install_packages() {
    (
        lifecycle_setup
        local pid
        # A manager left by the life cycle (remove leaves it running) goes.
        for pid in $(pgrep -x varomgr); do kill -KILL "$pid"; done
        lay_out_installation || exit 1
        dpkg -i "$packages"/i386/varo-common-standin_*_i386.deb "$packages"/i386/varo-health_*_i386.deb \
            >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
        wait_until 60 watchdog_active || { echo "the watchdog did not start" >&2; exit 1; }
        wait_until 60 manager_running || { echo "the watchdog did not start the manager" >&2; exit 1; }
        rm -rf "$bin" "$tmp"
        mkdir -p "$bin/watchdog" "$bin/jobrunner" "$bin/lib" "$bin/sandbox"
        cp "$varo/bin/varomgrmon" "$bin/watchdog/" &&
            cp "$varo/bin/varotasks" "$bin/jobrunner/" &&
            cp "$varo/lib/libvarocommon.so" "$bin/lib/" &&
            cp "$handin/build/sandbox/varomgr" "$handin/build/sandbox/libsleepfix.so" "$bin/sandbox/"
    )
}

# journal_entries CURSOR: the watchdog's lines (journalctl -t varomgrmon)
# since CURSOR, one a line: its time, the pid its syslog header names
# (SYSLOG_PID), the sender's pid as the journal took it from the socket
# (_PID), the way it came (_TRANSPORT), its priority as a number and its text,
# separated by tabs. An entry's fields come in no fixed order, so each entry is
# written once the next one begins. The checks read the lines from here, as
# they are shown: journalctl's own priority filter found no warning lines in
# the guest's journal that this output holds.
journal_entries() {
    journalctl -q -t varomgrmon --after-cursor="$1" -o verbose \
        --output-fields=PRIORITY,SYSLOG_PID,_PID,_TRANSPORT,MESSAGE |
        awk 'function put() { if (msg != "") printf "%s\t%s\t%s\t%s\t%s\t%s\n",
                when, own, pid, how, p, msg; msg = "" }
            /^[^ ]/ {put(); when = $3; pid = "-"; own = "-"; how = "-"; p = "-"}
            /^ +PRIORITY=/ {split($1, f, "="); p = f[2]}
            /^ +SYSLOG_PID=/ {split($1, f, "="); own = f[2]} /^ +_PID=/ {split($1, f, "="); pid = f[2]}
            /^ +_TRANSPORT=/ {split($1, f, "="); how = f[2]}
            /^ +MESSAGE=/ {msg = $0; sub(/^ +MESSAGE=/, "", msg)}
            END {put()}'
}
# journal_since CURSOR PRIORITY: the text of the watchdog's lines since CURSOR
# of that priority (notice or warning).
journal_since() {
    local level
    case $2 in notice) level=5 ;; warning) level=4 ;; *) return 2 ;; esac
    journal_entries "$1" | awk -F'\t' -v level="$level" '$5 == level { print $6 }'
}
# journal_has N CURSOR PRIORITY REGEX: at least N such lines match REGEX.
journal_has() {
    [ "$(journal_since "$2" "$3" | grep -c -E -- "$4")" -ge "$1" ]
}
# journal_cursor: the journal's last entry (with -n 0 there is none to name).
journal_cursor() { journalctl -q -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p'; }
# journal_show CURSOR: the watchdog's lines since CURSOR as journal_entries
# reads them.
journal_show() {
    journal_entries "$1" | awk -F'\t' '{ printf "      %s varomgrmon[%s] (_PID %s, %s) <%s> %s\n",
        $1, $2, $3, $4, $5, $6 }'
}

part_journal() {
    lifecycle_setup
    local cursor watchdog manager old_manager not_running
    cursor=$(journal_cursor)
    systemctl restart "$unit" || return 1
    wait_until 30 watchdog_active || { echo "FAIL: the watchdog did not start again" >&2; return 1; }
    watchdog=$(main_pid)
    wait_until 30 journal_has 1 "$cursor" notice "^started, .*, root $varo, pid $watchdog\$" ||
        expect "the start line (notice)" "started, <version>, root $varo, pid $watchdog" \
            "$(journal_since "$cursor" notice | head -n 1)"
    # A killed manager: the next pass starts it again, and says so.
    not_running="manager not running, starting it with S99MANAGER start"
    wait_until 60 manager_running || { echo "FAIL: no manager" >&2; return 1; }
    # Counted since the restart's cursor: with a cursor taken just before
    # the kill, the check missed the watchdog's next line in the guest's
    # journal three times in three boots (the line was there, after the kill).
    local before wanted
    not_running_lines() { journal_since "$cursor" warning | grep -c -x -F "$not_running"; }
    before=$(not_running_lines)
    wanted=$((before + 1))
    old_manager=$(manager_pid)
    kill -KILL "$old_manager"
    new_manager() { manager_running && [ "$(manager_pid)" != "$old_manager" ]; }
    wait_until 60 new_manager || expect "a new manager after SIGKILL" "a pid other than $old_manager" "$(manager_pid)"
    manager=$(manager_pid)
    wait_until 30 eval '[ "$(not_running_lines)" -ge "$wanted" ]' ||
        expect "lines [$not_running] (warning) since the restart, $before before the kill" "$wanted" \
            "$(not_running_lines)"
    systemctl stop "$unit"
    wait_until 30 journal_has 1 "$cursor" notice "^stopped by SIGTERM \(15\), exit status 0\$" ||
        expect "the end line (notice)" "stopped by SIGTERM (15), exit status 0" \
            "$(journal_since "$cursor" notice | tail -n 1)"
    say "manager $old_manager killed, $manager started by the watchdog $watchdog;" \
        "journalctl -t varomgrmon since the restart:"
    journal_show "$cursor"
    systemctl start "$unit" || return 1
    wait_until 30 watchdog_active || { echo "FAIL: the watchdog did not start again" >&2; return 1; }
    return $part_status
}

part_footprint() {
    lifecycle_setup
    source "$project/bench/figures_lib.sh"
    source "$project/tests/e2e/lib/sandbox.sh"
    local watchdog
    watchdog=$(main_pid)
    # A few passes (one every 5 s) since it started, then in its pause.
    ran() { awk -v start="$(cut -d' ' -f22 "/proc/$watchdog/stat")" -v hz="$(getconf CLK_TCK)" \
        '{print int($1 - start / hz)}' /proc/uptime; }
    wait_until 60 eval '[ "$(ran)" -ge 30 ]'
    wait_until 30 eval '[ "$(cat /proc/$watchdog/wchan)" = hrtimer_nanosleep ] &&
        [ -z "$(cat /proc/$watchdog/task/*/children | tr -d " ")" ]' ||
        say "(the watchdog was not seen in its pause)"
    say "the watchdog under systemd after $(ran) s: $(memory_figures "$watchdog")"
    pss_by_mapping "$watchdog" | sed 's/^/      /'
    say "bench/watchdog_figures.sh (PASSES=${FOOTPRINT_PASSES:-10}) on the installed programs:"
    PASSES=${FOOTPRINT_PASSES:-10} timeout 600 bash "$project/bench/run.sh" "$bin" watchdog_figures.sh 2>&1 |
        sed 's/^/      /'
    [ "${PIPESTATUS[0]}" -eq 0 ] || part_status=1
    say "bench/jobrunner_figures.sh (SLOTS=0):"
    SLOTS=0 timeout 600 bash "$project/bench/run.sh" "$bin" jobrunner_figures.sh 2>&1 | sed 's/^/      /'
    [ "${PIPESTATUS[0]}" -eq 0 ] || part_status=1
    return $part_status
}

part_e2e() {
    local logs filter status=0
    # One processor: one scenario at a time. The emulated processor is many
    # times slower than the machines the scenarios' clocks are set for, so
    # their clocks run slower and their waits last longer (E2E_PACE).
    [ ${#e2e_filters[@]} -gt 0 ] || e2e_filters=("")
    for filter in "${e2e_filters[@]}"; do
        # shellcheck disable=SC2154 # out: main.sh sets it
        E2E_PACE=${GUEST_E2E_PACE:-4} E2E_JOBS=${E2E_JOBS:-1} \
            "$project/tests/e2e/run-all.sh" "$bin" "$filter" 2>&1 | tee -a "$out/e2e.log"
        [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
        # run-all.sh keeps the scenarios' logs only when one failed; each
        # share's go out at once, in case the time limit ends the next one.
        for logs in /tmp/varo-e2e.*; do
            [ -d "$logs" ] && cp -r "$logs" "$out/" && rm -rf "$logs"
        done
    done
    return "$status"
}

# The time zone of the cron runs: one with daylight-saving time.
cron_zone=Europe/Berlin

# varotasks_pids: the running job runners, by their executable.
varotasks_pids() {
    local dir
    for dir in /proc/[0-9]*; do
        [ "$(readlink "$dir/exe" 2>/dev/null)" = "$varo/bin/varotasks" ] && echo "${dir#/proc/}"
    done
    return 0
}
stop_job_runners() {
    local pid
    for pid in $(varotasks_pids); do kill -TERM "$pid"; done
    wait_until 30 eval '[ -z "$(varotasks_pids)" ]'
}

# slot_jobs HOUR: the stand-in calls of the first slot of that hour, as the
# end-to-end scenarios expect them (tests/e2e/lib/jobrunner.sh).
slot_jobs() {
    (
        VARO_BIN_DIR=$bin
        source "$project/tests/e2e/lib/sandbox.sh"
        source "$project/tests/e2e/lib/jobrunner.sh"
        jr_slot_jobs 0 "$1"
    )
}
# recorded_jobs "YYYY-MM-DD hh:mm" FROM TO: calls recorded from FROM up to, not
# including, TO ("YYYY-MM-DD hh:mm:ss" local times), sorted.
recorded_jobs() {
    awk -F'\t' -v from="$1" -v to="$2" '$1 >= from && $1 < to { print $2 "\t" $3 }' \
        "$varo/log/standin.record" 2>/dev/null | LC_ALL=C sort
}
# has_all EXPECTED ACTUAL: every line of EXPECTED is among ACTUAL's.
has_all() { [ -z "$(LC_ALL=C comm -23 <(echo "$1") <(echo "$2"))" ]; }

# cron_hour SET_TO DAY HOUR: sets the clock to SET_TO (local time), a few
# seconds before the hour HOUR of DAY begins, and checks that cron starts the
# job runner once, at HOUR:00, and that its first slot's jobs run then.
cron_hour() {
    local set_to=$1 day=$2 hour=$3 cursor pid from to expected recorded parent
    stop_job_runners
    cursor=$(journal_cursor)
    date -s "$set_to" >/dev/null || return 1
    say "clock set to $(date '+%F %T %Z')"
    wait_until 90 eval '[ -n "$(varotasks_pids)" ]' ||
        { expect "a job runner started by cron" "a process" "none at $(date '+%T %Z')"; return; }
    pid=$(varotasks_pids | head -n 1)
    say "job runner $pid seen at $(date '+%F %T %Z')"
    # cron runs the entry's shell command, which runs the program.
    parent=$(ps -o ppid= -p "$(ps -o ppid= -p "$pid" | tr -d ' ')" | tr -d ' ')
    expect "the job runner's grandparent" cron "$(ps -o comm= -p "$parent")"
    from="$day $hour:00:00"
    to="$day $hour:05:00"
    expected=$(slot_jobs "$((10#$hour))")
    wait_until 120 eval 'has_all "$expected" "$(recorded_jobs "$from" "$to")"'
    recorded=$(recorded_jobs "$from" "$to")
    has_all "$expected" "$recorded" ||
        expect "the first slot's jobs from $from" "$(echo "$expected" | paste -sd' ')" \
            "$(echo "$recorded" | paste -sd' ')"
    # Each of the slot's jobs once: one run of the job runner.
    local job
    while IFS= read -r job; do
        expect "times [$job] ran from $from" 1 "$(grep -c -x -F -- "$job" <<<"$recorded")"
    done <<<"$expected"
    say "first slot, from $from: $(awk -F'\t' -v from="$from" -v to="$to" \
        '$1 >= from && $1 < to { printf "%s %s %s; ", substr($1, 12), $2, $3 }' "$varo/log/standin.record")"
    expect "cron's starts of the job runner" 1 \
        "$(journalctl -q -u cron --after-cursor="$cursor" -o cat | grep -c 'CMD (.*varotasks')"
    # Between slots: its memory while it sleeps until the next one.
    source "$project/bench/figures_lib.sh"
    if wait_until 120 eval 'sleeping "$pid" && [ -z "$(cat /proc/$pid/task/*/children | tr -d " ")" ]'; then
        say "job runner between slots: $(memory_figures "$pid")"
        pss_by_mapping "$pid" | sed 's/^/      /'
    fi
    expect "job runners running" "$pid" "$(varotasks_pids)"
    stop_job_runners
}

# upgrade_during_run: the package is installed again while a run sleeps
# between slots, so the old run's executable is a deleted file, which the
# kernel names "<path> (deleted)"; the next run must still know it for a job
# runner and replace it (SIGTERM). Under a user-mode emulator every run's
# executable is the emulator, so only a real kernel shows this.
upgrade_during_run() {
    local old exe
    stop_job_runners
    source "$project/bench/figures_lib.sh"
    VARO_HOME=$varo setsid "$varo/bin/varotasks" </dev/null >/dev/null 2>&1 &
    wait_until 60 eval '[ -n "$(varotasks_pids)" ]' || { expect "a run started" "a process" none; return; }
    old=$(varotasks_pids | head -n 1)
    wait_until 120 sleeping "$old" || say "(the run $old was not seen sleeping)"
    dpkg -i "$handin"/packages/i386/varo-health_*_i386.deb >/dev/null 2>&1 ||
        { expect "dpkg -i again" 0 $?; return; }
    exe=$(readlink "/proc/$old/exe")
    say "the run $old after the package was installed again: $exe"
    expect "the old run's executable" "$varo/bin/varotasks (deleted)" "$exe"
    VARO_HOME=$varo setsid "$varo/bin/varotasks" </dev/null >/dev/null 2>&1 &
    wait_until 60 process_ended "$old" ||
        expect "the old run $old, replaced by the next one" ended running
    wait_until 30 eval '[ -n "$(varotasks_pids)" ]'
    say "the next run: $(varotasks_pids | paste -sd' ')"
    expect "job runners running" 1 "$(varotasks_pids | wc -l)"
    stop_job_runners
}

part_cron() {
    local cron_line
    cron_line=$(grep -v '^#' /etc/cron.d/varotasks | grep varotasks | grep -v '^VARO_HOME')
    say "/etc/cron.d/varotasks: $cron_line"
    ln -sf "/usr/share/zoneinfo/$cron_zone" /etc/localtime
    echo "$cron_zone" >/etc/timezone
    # cron takes the new zone from its start on; from then on the clock moves
    # under it as it would under an appliance's.
    systemctl restart cron || return 1
    wait_until 30 eval '[ "$(systemctl is-active cron)" = active ]'
    say "an ordinary hour ($cron_zone):"
    cron_hour "2025-06-10 10:59:50" 2025-06-10 11
    say "the package installed again while a run sleeps between slots:"
    upgrade_during_run
    say "the start of summer time ($cron_zone: 02:00 CET is 03:00 CEST):"
    cron_hour "2025-03-30 01:59:50" 2025-03-30 03
    return $part_status
}
