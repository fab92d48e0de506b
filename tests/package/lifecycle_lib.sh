# shellcheck shell=bash
# The packages' life cycle checks, shared by the container test
# (test_lifecycle.sh) and the 32-bit system test, which runs them on an i386
# guest's own systemd (tests/system/). Sourced after tests/e2e/lib/common.sh.
#
# The caller sets:
#   project  this tree;  build  a build of it for the system's architecture
#            (its stand-in manager, sandbox/varomgr);
#   packages what scripts/package.sh made;  arch  amd64 or i386;
#   tmp      a scratch folder;  root  the system's root as seen from here
#            (empty when the checks run on that system itself);
#   emulate  the emulator that i386 programs run through, or empty;
#   metrics_url  where Debian's node exporter on that system serves its page
#            (its textfile collector reads the watchdog's metrics file), or
#            empty where none runs: then only the status text is checked;
#   promtool_required  1 where promtool must be there to check the installed
#            alert rules (elsewhere they are checked only where it is);
# and defines inside COMMAND...: COMMAND run on that system.
# lay_out_installation and lay_out_packages prepare it; lifecycle_steps then
# runs the six steps (see test_lifecycle.sh). A failed check sets status to
# 1; one after which nothing can go on ends the script.

watchdog_sec=30     # WatchdogSec= of the unit
pass_sec=5          # the watchdog's pause between passes
metrics_sec=30      # the longest the watchdog keeps an unchanged metrics file
unit=varomgrmon.service
varo=/opt/kelp/varo
# The alert rules' package and where it installs the rules.
alerts="varo-health-alerts"
rules_file=/etc/prometheus/varo-health.rules.yml
# The node exporter's textfile folder, which the unit and the cron entry name.
metrics_dir=/var/lib/prometheus/node-exporter
status=0
problem() {
    echo "FAIL: $*" >&2
    # shellcheck disable=SC2034 # read by the caller, whose status it is
    status=1
}
step() { printf '== %s\n' "$*"; }
figure() { printf '   %s\n' "$*"; }

# The stand-in installation, as the end-to-end sandboxes lay it out.
# shellcheck disable=SC2154 # root, project, build: the caller sets them (see above)
lay_out_installation() {
    rm -rf "$root/opt/kelp" "$root/opt/KelpLabs"
    mkdir -p "$root/opt/kelp" "$root/opt/KelpLabs/Amberdock" "$root/etc/init.d"
    cp -a "$project/sandbox/varo" "$root$varo" &&
        mkdir -p "$root$varo/log" &&
        cp "$build/sandbox/varomgr" "$root$varo/bin/varomgr" &&
        cp -a "$project/sandbox/Amberdock/bin" "$root/opt/KelpLabs/Amberdock/bin" &&
        cp "$project/sandbox/init.d/rcVaro" "$root/etc/init.d/rcVaro"
}
# The packages, and the programs' package again with a higher version (the
# same contents: what an upgrade does to a running installation). The alert
# rules' package, built for every architecture, is among the amd64 ones.
# shellcheck disable=SC2154 # packages, arch, tmp, root: the caller sets them (see above)
lay_out_packages() {
    # The glob expands here, into a word of its own: a folder whose path
    # holds a space stays one argument.
    local debs=("$packages/$arch"/varo-health_*_"$arch".deb)
    local unpacked=$tmp/repack
    local alerts_deb
    for alerts_deb in "$packages/$arch/$alerts"_*_all.deb "$packages/amd64/$alerts"_*_all.deb; do
        [ -f "$alerts_deb" ] && break
    done
    [ -f "$alerts_deb" ] || { echo "no $alerts package in $packages" >&2; return 1; }
    alerts_deb_name=${alerts_deb##*/}
    mkdir -p "$root/root/packages" &&
        cp "$packages/$arch"/varo-health_*_"$arch".deb "$packages/$arch"/varo-common-standin_*_"$arch".deb \
            "$alerts_deb" "$root/root/packages/" &&
        dpkg-deb -R "${debs[0]}" "$unpacked" || return 1
    old_version=$(sed -n 's/^Version: //p' "$unpacked/DEBIAN/control")
    new_version=$old_version+1
    sed -i "s/^Version: .*/Version: $new_version/" "$unpacked/DEBIAN/control"
    mkdir -p "$root/root/upgrade" &&
        dpkg-deb -b "$unpacked" "$root/root/upgrade/varo-health_${new_version}_$arch.deb" >/dev/null
}
# What the system's systemd says of the unit, and the processes.
unit_property() { inside systemctl show -p "$1" --value "$unit"; }
main_pid() { unit_property MainPID; }
# The pid that the watchdog wrote in its pid file (decimal, then a zero byte).
pid_file_pid() { inside sh -c "tr -d '\\000' <$varo/bin/varomgrmon.pid" 2>/dev/null; }
manager_pid() {
    local pid
    pid=$(inside cat "$varo/bin/varomgr.pid" 2>/dev/null) || return 1
    [ "$(inside readlink "/proc/$pid/exe" 2>/dev/null)" = "$varo/bin/varomgr" ] && echo "$pid"
}
manager_running() { [ -n "$(manager_pid)" ]; }
watchdog_active() {
    [ "$(inside systemctl is-active "$unit")" = active ] && [ "$(main_pid)" != 0 ]
}
new_watchdog() { watchdog_active && [ "$(main_pid)" != "$1" ]; }
# The keep-alive accepted from the main process: when systemd last had it.
last_keepalive() { unit_property WatchdogTimestampMonotonic; }
keepalive_since() { [ "$(last_keepalive)" != "$1" ]; }
started_count() { inside journalctl -q -u "$unit" -o cat | grep -c '^Started '; }
# The status text the watchdog sends systemd (STATUS=), as systemd keeps it
# for the unit, and the number of the pass it names ("pass N: ...").
status_text() { unit_property StatusText; }
status_pass() { status_text | sed -n 's/^pass \([0-9][0-9]*\): .*/\1/p'; }
status_pass_from() { local n; n=$(status_pass); [ -n "$n" ] && [ "$n" -ge "$1" ]; }
# scrape: the node exporter's page, fetched on that system, in $tmp/scrape.txt.
# served_passes_from N: the page has exactly one varomgrmon_passes_total
# sample, of N or more (its value then in $served).
scrape() { inside curl -sf --max-time 10 "$metrics_url" >"$tmp/scrape.txt"; }
served_passes_from() {
    scrape || return 1
    served=$(awk '$1 == "varomgrmon_passes_total" { n++; v = $2 } END { if (n == 1) printf "%d\n", v }' \
        "$tmp/scrape.txt")
    [ -n "$served" ] && [ "$served" -ge "$1" ]
}
# parse_scrape: the page read by Debian's Prometheus client parser (this
# machine's interpreter, with python3-prometheus-client); prints each
# varomgrmon_ sample as "name family-type value", one a line.
parse_scrape() {
    /usr/bin/python3 - "$tmp/scrape.txt" <<'END'
import sys
from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1]) as page:
    families = list(text_string_to_metric_families(page.read()))
for family in families:
    for sample in family.samples:
        if sample.name.startswith("varomgrmon_"):
            print(sample.name, family.type, repr(sample.value))
END
}
# The cron entry's variable NAME and its command, as /etc/cron.d/varotasks
# gives them on that system.
cron_variable() { inside sed -n "s/^$1=//p" /etc/cron.d/varotasks; }
cron_command() { inside sed -n 's/^0 \* \* \* \* root //p' /etc/cron.d/varotasks; }
# A job-runner sample on the node exporter's page (last scrape): its value.
served_runner_sample() { awk -v name="$1" '$1 == name { print $2 }' "$tmp/scrape.txt"; }
served_runner_end() { scrape && [ -n "$(served_runner_sample varotasks_last_run_end_timestamp_seconds)" ]; }
# The job runner's journal lines of that system (its own name), text only.
runner_journal() { inside journalctl -q -t varotasks -o cat 2>/dev/null; }
# jobrunner_run: one run as cron starts it (the cron entry's environment and
# command) in a time zone whose local time is in minute 56 of the hour, so
# that it works the hour's last slot alone and ends within seconds. The time
# zone and not a faked clock: libfaketime does not reach the 32-bit program's
# 64-bit time calls.
jobrunner_run() {
    local offset
    offset=$(printf '%02d' $(((56 - $(inside date -u +%-M) + 60) % 60)))
    inside timeout 120 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SHELL=/bin/sh \
        "VARO_HOME=$(cron_variable VARO_HOME)" "VARO_METRICS_DIR=$(cron_variable VARO_METRICS_DIR)" \
        "TZ=<+00$offset>-0:$offset" sh -c "$(cron_command)" 2>"$tmp/jobrunner.log"
}
# check_alert_rules: the rules file installed, a conffile of its package,
# and taken by promtool where it is there.
check_alert_rules() {
    inside test -f "$rules_file" || { problem "$rules_file is not installed"; return; }
    inside dpkg-query -W -f '${Conffiles}\n' "$alerts" | grep -q "^ $rules_file " ||
        problem "$rules_file is not a conffile of $alerts"
    if inside sh -c 'command -v promtool' >/dev/null; then
        inside promtool check rules "$rules_file" >"$tmp/promtool.log" 2>&1 ||
            problem "promtool check rules refused the installed $rules_file: $(tail -n 3 "$tmp/promtool.log")"
        figure "$rules_file ($alerts $(inside dpkg-query -W -f '${Version}' "$alerts")), a conffile:" \
            "promtool check rules: $(grep -o '[0-9]* rules found' "$tmp/promtool.log")"
    elif [ "${promtool_required:-0}" = 1 ]; then
        problem "promtool is not installed there (scripts/install-deps.sh installs it)"
    else
        figure "$rules_file installed, a conffile; promtool is not installed there to check it"
    fi
}
# check_start_shown_as_success: systemctl status shows the launching
# process's end as the success it is, and the unit active.
check_start_shown_as_success() {
    local screen
    screen=$(inside systemctl status --no-pager --lines=0 "$unit")
    if grep -q 'status=1/FAILURE' <<<"$screen"; then
        problem "systemctl status shows the start as a failure: $(grep 'status=1/FAILURE' <<<"$screen")"
    fi
    grep -q 'ExecStart=.*(code=exited, status=0/SUCCESS)' <<<"$screen" ||
        problem "systemctl status shows no start that ended with status 0/SUCCESS"
    grep -q '^ *Active: active (running)' <<<"$screen" ||
        problem "systemctl status shows the unit not active: $(grep '^ *Active:' <<<"$screen")"
    figure "systemctl status $unit: $(grep -o 'ExecStart=.*' <<<"$screen")"
}
# check_failed_launch_fails_start: the shipped unit with a launcher that
# ends with status 255, as one that cannot fork does: the start fails.
# Checked on a copy of the unit while the real one is stopped (the reload
# of the units clears what systemctl status shows of the real one's start);
# the copy neither restarts nor waits for a pid file, so that a start that
# should have failed ends at once as a success.
check_failed_launch_fails_start() {
    local copy=varomgrmon-launch-fails.service stub=/run/varo-launcher-status-255 state screen started=ok
    printf '#!/bin/sh\nexit 255\n' | inside sh -c 'cat >"$1" && chmod 755 "$1"' sh "$stub"
    inside sed -e "s|$varo/bin/varomgrmon\$|$stub|" -e '/^Restart=/d' -e '/^PIDFile=/d' \
        -e '/^\[Service\]/a TimeoutStartSec=20s' "/lib/systemd/system/$unit" |
        inside sh -c 'cat >"$1"' sh "/run/systemd/system/$copy"
    inside grep -q "^ExecStart=.* $stub\$" "/run/systemd/system/$copy" ||
        problem "the unit's ExecStart= does not end with the program: $(inside grep '^ExecStart=' "/lib/systemd/system/$unit")"
    inside systemctl daemon-reload
    inside systemctl start "$copy" 2>/dev/null || started=failed
    [ "$started" = failed ] || problem "a launcher that ended with status 255 did not fail the start"
    state=$(inside systemctl is-active "$copy")
    screen=$(inside systemctl status --no-pager --lines=0 "$copy")
    [ "$state" = failed ] || problem "the unit whose launcher ended with status 255 is [$state], not failed"
    figure "a launcher ending with status 255: start $started, unit $state;" \
        "$(grep -o 'ExecStart=.*' <<<"$screen")"
    inside systemctl reset-failed "$copy" 2>/dev/null
    inside rm -f "/run/systemd/system/$copy" "$stub"
    inside systemctl daemon-reload
}
# plant_metrics_files FOLDER: the programs' files in the textfile folder
# (left as they wrote them, else planted), a temporary file of each writer,
# one of them a link to a file elsewhere, and another exporter's file.
plant_metrics_files() {
    inside sh -c 'mkdir -p "$1" && cd "$1" &&
        for name in varomgrmon.prom varotasks.prom; do [ -e "$name" ] || echo "# planted" >"$name"; done &&
        echo "# planted" >.varomgrmon.prom.tmp.1.0 &&
        echo "kept" >/root/metrics-link-target && ln -sfn /root/metrics-link-target .varotasks.prom.tmp.2.0 &&
        printf "# TYPE other_exporter_up gauge\nother_exporter_up 1\n" >other_exporter.prom' sh "$1"
}
# The names in FOLDER (through it, where it is a link), on one line.
folder_names() { inside sh -c 'cd "$1" && ls -A | sort | tr "\n" " "' sh "$1"; }
check_manager_kept() {
    local now
    now=$(manager_pid)
    [ "$now" = "$1" ] || problem "$2: the manager's pid is [$now], not $1"
}

# lifecycle_steps: install, status text and metrics, restart and stop,
# keep-alive, upgrade, remove and purge, each with its figures.
lifecycle_steps() {
    # Under emulation a pass takes longer (LIFECYCLE_SLACK sets the allowance).
    slack=${LIFECYCLE_SLACK:-$([ -n "$emulate" ] && echo 30 || echo 10)}
    step "1. install"
    started=$SECONDS
    inside dpkg -i "/root/packages/varo-common-standin_${old_version}_$arch.deb" \
        "/root/packages/varo-health_${old_version}_$arch.deb" /root/packages/$alerts_deb_name \
        >"$tmp/install.log" 2>&1 ||
        { cat "$tmp/install.log"; problem "dpkg -i failed"; exit 1; }
    figure "dpkg -i took $((SECONDS - started)) s"
    [ "$(inside systemctl is-enabled "$unit")" = enabled ] || problem "the unit is not enabled"
    wait_until 30 watchdog_active || problem "the unit is not active"
    wait_until 60 manager_running || problem "the watchdog did not start the manager"
    watchdog=$(main_pid)
    manager=$(manager_pid)
    [ "$(pid_file_pid)" = "$watchdog" ] ||
        problem "systemd's main pid [$watchdog] is not the one in the pid file [$(pid_file_pid)]"
    # An emulated program's executable is the emulator.
    exe=$(inside readlink "/proc/$watchdog/exe")
    [ "$exe" = "${emulate:-$varo/bin/varomgrmon}" ] || problem "the main process runs [$exe]"
    wait_until $((2 * pass_sec + 10)) keepalive_since "$(last_keepalive)" ||
        problem "no keep-alive accepted from the main process"
    [ "$(unit_property WatchdogUSec)" = "${watchdog_sec}s" ] || problem "WatchdogUSec is $(unit_property WatchdogUSec)"
    cron=$(inside stat -c '%a %U' /etc/cron.d/varotasks 2>/dev/null)
    [ "$cron" = "644 root" ] || problem "/etc/cron.d/varotasks: [$cron]"
    figure "watchdog pid $watchdog (systemd's main pid, read from its pid file; program $exe), manager pid $manager," \
        "started $((SECONDS - started)) s after dpkg -i began; its keep-alive accepted"
    # Keep-alives sent before systemd has read the pid file are refused.
    figure "keep-alives refused before the main pid was known:" \
        "$(inside journalctl -q -u "$unit" -o cat | grep -c 'reception only permitted for main PID')"
    check_start_shown_as_success
    check_alert_rules

    step "2. status text and metrics"
    started=$SECONDS
    watchdog=$(main_pid)
    served=
    # The watchdog sends its status after every action and at every pass end.
    wait_until $((pass_sec + slack)) status_pass_from 1 ||
        problem "systemd keeps no status text \"pass N: ...\" for the unit: [$(status_text)]"
    first_pass=$(status_pass)
    shown=$(inside systemctl status --no-pager --lines=0 "$unit" | sed -n 's/^ *Status: //p')
    [[ $shown == '"pass '* ]] || problem "systemctl status shows no status \"pass ...\": [$shown]"
    figure "systemctl status $unit: Status: ${shown:-(none)}"
    inside systemctl status --no-pager --lines=0 "$unit" | sed 's/^/     | /'
    if [ -n "${metrics_url:-}" ]; then
        wait_until 30 eval '[ "$(inside systemctl is-active prometheus-node-exporter)" = active ]' ||
            problem "the node exporter is not active: $(inside systemctl is-active prometheus-node-exporter)"
        # The watchdog writes its file at the end of its first pass, then
        # again at least every metrics_sec seconds.
        if ! wait_until $((pass_sec + slack)) served_passes_from 1; then
            problem "$metrics_url serves no varomgrmon_passes_total; the textfile folder holds" \
                "[$(inside ls /var/lib/prometheus/node-exporter 2>&1)]"
        else
            first_served=$served
            first_scrape=$SECONDS
            wait_until $((metrics_sec + pass_sec + slack)) served_passes_from $((first_served + 1)) ||
                problem "varomgrmon_passes_total on $metrics_url stayed at $first_served for" \
                    "$((SECONDS - first_scrape)) s (the file is rewritten at least every $metrics_sec s)"
            figure "$metrics_url: varomgrmon_passes_total $first_served -> $served in $((SECONDS - first_scrape)) s"
            grep -x 'node_textfile_scrape_error 0' "$tmp/scrape.txt" >/dev/null ||
                problem "the textfile collector reports an error: $(grep '^node_textfile_scrape_error' "$tmp/scrape.txt")"
            if parse_scrape >"$tmp/parsed.txt" 2>"$tmp/parse.log"; then
                grep -x "varomgrmon_passes_total counter $served.0" "$tmp/parsed.txt" >/dev/null ||
                    problem "the parser read no counter varomgrmon_passes_total of $served:" \
                        "$(grep passes "$tmp/parsed.txt")"
                # The file's last pass end is no older than its refresh time.
                age=$(awk -v now="$(inside date +%s)" '$1 == "varomgrmon_last_pass_timestamp_seconds" {
                    print now - $3 }' "$tmp/parsed.txt")
                [ -n "$age" ] && awk -v a="$age" -v most=$((metrics_sec + pass_sec + slack)) \
                    'BEGIN { exit !(a >= 0 && a <= most) }' ||
                    problem "varomgrmon_last_pass_timestamp_seconds is [$age] s old"
                figure "Debian's Prometheus client parser read the page:" \
                    "$(wc -l <"$tmp/parsed.txt") varomgrmon_ samples"
            else
                problem "Debian's Prometheus client parser refused the page: $(tail -n 3 "$tmp/parse.log")"
            fi
            sed 's/^/     /' "$tmp/scrape.txt" | grep '^ *varomgrmon_'
        fi
    fi
    if [ -n "$first_pass" ]; then
        wait_until $((pass_sec + slack)) status_pass_from $((first_pass + 1)) ||
            problem "the status text's pass number stayed at $first_pass: [$(status_text)]"
        # The status goes out right after the metrics file is written.
        [ -z "$served" ] || wait_until 5 status_pass_from "$served" ||
            problem "the status text names pass $(status_pass), the metrics file pass $served"
        figure "status text: pass $first_pass -> $(status_pass)"
    fi
    if [ -n "${metrics_url:-}" ]; then
        started=$SECONDS
        runner_status=0
        jobrunner_run || runner_status=$?
        [ "$runner_status" = 0 ] || problem "the job runner's run ended with status $runner_status"
        wait_until $((metrics_sec + slack)) served_runner_end ||
            problem "$metrics_url serves no varotasks_last_run_end_timestamp_seconds; the textfile folder holds" \
                "[$(inside ls /var/lib/prometheus/node-exporter 2>&1)]"
        [ "$(served_runner_sample varotasks_last_run_exit_status)" = 0 ] ||
            problem "varotasks_last_run_exit_status is [$(served_runner_sample varotasks_last_run_exit_status)]"
        figure "a job-runner run as cron starts it, at minute 56 of its time zone: status $runner_status in $((SECONDS - started)) s;" \
            "served: $(grep '^varotasks_' "$tmp/scrape.txt" | tr '\n' ' ')"
        summary=$(runner_journal | grep '^ended, ')
        [[ $summary == "ended, hour done: 1 slot worked, "*", exit status 0" ]] ||
            problem "the journal holds no summary of the job runner's hour: [$(runner_journal | tr '\n' '|')]"
        figure "journalctl -t varotasks: $(runner_journal | tr '\n' '|')"
    fi
    # Both counts are one watchdog's: a restart would begin them again.
    [ "$(main_pid)" = "$watchdog" ] || problem "the watchdog $watchdog was replaced by $(main_pid) during the step"
    figure "watchdog pid $watchdog throughout; $((SECONDS - started)) s for the step"

    step "3. restart and stop"
    inside systemctl restart "$unit" || problem "systemctl restart failed"
    wait_until 30 new_watchdog "$watchdog" || problem "the watchdog was not restarted"
    figure "systemctl restart: watchdog pid $watchdog -> $(main_pid), manager pid $(manager_pid)"
    check_manager_kept "$manager" "restart"
    watchdog=$(main_pid)
    inside systemctl stop "$unit" || problem "systemctl stop failed"
    inside test -d "/proc/$watchdog" && problem "the watchdog $watchdog runs on after stop"
    inside test -e "$varo/bin/varomgrmon.pid" && problem "the watchdog's pid file is left after stop"
    figure "systemctl stop: unit $(inside systemctl is-active "$unit"), manager pid $(manager_pid)"
    check_manager_kept "$manager" "stop"
    check_failed_launch_fails_start
    inside systemctl start "$unit" || problem "systemctl start failed"
    wait_until 30 watchdog_active || problem "the unit did not start again"

    step "4. keep-alive"
    watchdog=$(main_pid)
    restarts=$(unit_property NRestarts)
    inside kill -STOP "$watchdog"
    stopped=$SECONDS
    # Restarted: a new main process, and systemd's count of restarts one
    # more. On a busy machine the two are not read in the same moment, so
    # both are waited for together.
    restarted_from() { new_watchdog "$1" && [ "$(unit_property NRestarts)" != "$2" ]; }
    wait_until $((watchdog_sec + pass_sec + slack)) restarted_from "$watchdog" "$restarts" ||
        problem "systemd did not end and start again the stopped watchdog within $((watchdog_sec + pass_sec + slack)) s"
    figure "SIGSTOP to $watchdog: ended and started again as $(main_pid) after $((SECONDS - stopped)) s" \
        "(WatchdogSec=$watchdog_sec), restarts $restarts -> $(unit_property NRestarts), manager pid $(manager_pid)"
    [ "$(unit_property NRestarts)" = $((restarts + 1)) ] || problem "not restarted by systemd once"
    inside journalctl -q -u "$unit" -o cat | grep -q 'Watchdog timeout' ||
        problem "systemd did not end the watchdog for a missed keep-alive"
    check_manager_kept "$manager" "keep-alive"

    step "5. upgrade"
    admin_line="# changed by the admin"
    inside sh -c "echo '$admin_line' >>/etc/cron.d/varotasks"
    admin_cron=$(inside cat /etc/cron.d/varotasks)
    watchdog=$(main_pid)
    starts=$(started_count)
    started=$SECONDS
    inside dpkg -i "/root/upgrade/varo-health_${new_version}_$arch.deb" >"$tmp/upgrade.log" 2>&1 ||
        { cat "$tmp/upgrade.log"; problem "the upgrade failed"; }
    wait_until 30 watchdog_active || problem "the unit is not active after the upgrade"
    installed=$(inside dpkg-query -W -f '${Version}' varo-health)
    [ "$installed" = "$new_version" ] || problem "installed version [$installed], not $new_version"
    new_starts=$(started_count)
    [ "$new_starts" = $((starts + 1)) ] || problem "the watchdog was started $((new_starts - starts)) times, not once"
    [ "$(main_pid)" != "$watchdog" ] || problem "the watchdog was not restarted"
    [ "$(inside cat /etc/cron.d/varotasks)" = "$admin_cron" ] || problem "the admin's cron entry was not kept"
    figure "$old_version -> $installed in $((SECONDS - started)) s: watchdog pid $watchdog -> $(main_pid)" \
        "($((new_starts - starts)) start), manager pid $(manager_pid), the admin's cron entry kept"
    check_manager_kept "$manager" "upgrade"

    step "6. remove and purge"
    ours=$(inside dpkg -L varo-health varo-common-standin "$alerts" | sort -u)
    watchdog=$(main_pid)
    plant_metrics_files "$metrics_dir"
    metrics_before=$(folder_names "$metrics_dir")
    started=$SECONDS
    inside dpkg -r varo-health varo-common-standin >"$tmp/remove.log" 2>&1 ||
        { cat "$tmp/remove.log"; problem "dpkg -r failed"; }
    inside test -d "/proc/$watchdog" && problem "the watchdog $watchdog runs on after remove"
    figure "dpkg -r in $((SECONDS - started)) s: unit $(inside systemctl is-active "$unit"), manager pid $(manager_pid)"
    check_manager_kept "$manager" "remove"
    inside test -e /etc/cron.d/varotasks || problem "remove took the cron conffile"
    # The programs' metrics files and their writers' temporary files go, a
    # link among them as a name (its target stays); another exporter's stays.
    metrics_after=$(folder_names "$metrics_dir")
    [ "$metrics_after" = "other_exporter.prom " ] ||
        problem "the textfile folder holds [$metrics_after] after remove, not only other_exporter.prom"
    [ "$(inside cat /root/metrics-link-target 2>/dev/null)" = kept ] ||
        problem "removing the link .varotasks.prom.tmp.2.0 took its target"
    figure "textfile folder: [$metrics_before] -> [$metrics_after] by dpkg -r; the link's target kept"
    # The operator's tuned threshold is kept on remove, and goes on purge.
    inside sed -i 's/> 3900/> 4200/' "$rules_file"
    inside dpkg -r "$alerts" >>"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log"; problem "dpkg -r $alerts failed"; }
    inside grep -q '> 4200' "$rules_file" || problem "dpkg -r $alerts did not keep the operator's $rules_file"
    # Purged with the textfile folder a link to another folder: nothing
    # there is removed.
    inside sh -c 'mv "$1" "$1.real" && ln -s /root/metrics-elsewhere "$1"' sh "$metrics_dir"
    plant_metrics_files /root/metrics-elsewhere
    elsewhere_before=$(folder_names /root/metrics-elsewhere)
    inside dpkg -P varo-health varo-common-standin "$alerts" >"$tmp/purge.log" 2>&1 ||
        { cat "$tmp/purge.log"; problem "dpkg -P failed"; }
    elsewhere_after=$(folder_names /root/metrics-elsewhere)
    inside sh -c 'rm "$1" && mv "$1.real" "$1"' sh "$metrics_dir"
    [ "$elsewhere_after" = "$elsewhere_before" ] ||
        problem "purge removed files through a textfile folder that is a link: [$elsewhere_before] -> [$elsewhere_after]"
    figure "dpkg -P with the textfile folder a link: [$elsewhere_after] kept there"
    inside test -e "$rules_file" && problem "purge left $rules_file"
    for package in varo-health varo-common-standin "$alerts"; do
        [ -z "$(inside dpkg -L "$package" 2>/dev/null)" ] || problem "dpkg -L $package lists files after purge"
    done
    # Files (not the folders others share) the packages had installed, and
    # anything of ours where the unit, the cron entry or the programs lived.
    # The installation's log folder is the product's: the job runner's debug
    # log of step 2 stays there, as the logs of an appliance's runs do.
    left=$(for path in $ours; do inside test -e "$path" && ! inside test -d "$path" && echo "$path"; done
        inside find $varo /etc/cron.d /etc/systemd /lib/systemd/system /run/systemd/system /var/lib/systemd \
            -path "$varo/log" -prune -o \
            \( -name 'varomgrmon*' -o -name 'varotasks*' -o -name 'libvarocommon*' \) -print 2>/dev/null)
    [ -z "$left" ] || problem "left after purge: $left"
    figure "purged: nothing of ours left; manager pid $(manager_pid)"
    check_manager_kept "$manager" "purge"
}
