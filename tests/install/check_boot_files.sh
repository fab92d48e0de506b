#!/bin/bash
# The installed boot files: the watchdog's systemd unit passes
# "systemd-analyze verify" and names the installed program and pid file, with
# the product left running when the watchdog stops; the job runner's cron.d
# entry is a valid system crontab line that runs the installed program.
# Usage: check_boot_files.sh BUILD_DIR
set -u
build=${1:?usage: check_boot_files.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
unit=$prefix/lib/systemd/system/varomgrmon.service
cron=$prefix/etc/cron.d/varotasks
status=0
problem() {
    echo "$*" >&2
    status=1
}

# verify checks the syntax, and that ExecStart names an executable.
if ! output=$(systemd-analyze verify "$unit" 2>&1); then
    problem "systemd-analyze verify failed: $output"
fi
# Settings the unit must hold, one "Key=Value" per line.
for setting in "Type=forking" "KillMode=process" \
    "PIDFile=$prefix/bin/varomgrmon.pid" "Environment=VARO_HOME=$prefix" \
    "WatchdogSec=30" "NotifyAccess=main" "Restart=on-failure"; do
    grep -qxF -- "$setting" "$unit" || problem "unit lacks $setting"
done

# The start, as systemd runs ExecStart= ("$$" is a "$") with a stand-in
# launcher in the program's place: status 1 (the daemon detached) is a
# success, 255 (no fork) or any other status a failure.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | sed 's/\$\$/$/g')
eval "start_words=($exec_start)"
last=$((${#start_words[@]} - 1))
[ "${start_words[$last]}" = "$prefix/bin/varomgrmon" ] ||
    problem "ExecStart= does not end with the installed program: $exec_start"
for launcher_status in 1 255 0 2; do
    printf '#!/bin/sh\nexit %s\n' "$launcher_status" >"$prefix/launcher"
    chmod 755 "$prefix/launcher"
    start_words[$last]=$prefix/launcher
    "${start_words[@]}"
    start_status=$?
    if [ "$launcher_status" = 1 ] && [ $start_status -ne 0 ]; then
        problem "ExecStart= fails ($start_status) where the launcher ends with status 1"
    elif [ "$launcher_status" != 1 ] && [ $start_status -eq 0 ]; then
        problem "ExecStart= succeeds where the launcher ends with status $launcher_status"
    fi
done

# A system crontab line: five time fields, the user, the command.
entries=$(grep -vE '^[[:space:]]*(#|$)' "$cron" | grep -vE '^[A-Z_]+=')
[ "$(printf '%s\n' "$entries" | wc -l)" -eq 1 ] || problem "cron.d: expected one entry: $entries"
read -r minute hour mday month wday user command <<<"$entries"
[ "$minute $hour $mday $month $wday" = "0 * * * *" ] || problem "cron.d: not hourly at minute 0"
[ "$user" = root ] || problem "cron.d: runs as [$user], not root"
# The installed job runner without arguments, run only while it is there.
program=$prefix/bin/varotasks
[ -x "$program" ] && [ "$command" = "[ -x $program ] && $program" ] ||
    problem "cron.d: [$command] does not run the installed job runner"
grep -qxF "VARO_HOME=$prefix" "$cron" || problem "cron.d: VARO_HOME is not the installation root"
# cron skips files of cron.d whose names hold a dot, and those writable by others.
case ${cron##*/} in *.*) problem "cron.d: the file name holds a dot" ;; esac
[ "$(stat -c %a "$cron")" = 644 ] || problem "cron.d: mode $(stat -c %a "$cron"), not 644"
exit $status
