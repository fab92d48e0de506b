# shellcheck shell=bash
# Without VARO_HOME the run logs under the default root that it is leaving and
# ends with status 0, before it reads settings or touches the pid file.
source "$E2E_ROOT/lib/jobrunner.sh"
jr_reset
printf '12345' >"$JR_PIDFILE"
touch -d '2020-01-01 00:00:00' "$JR_PIDFILE"
before=$(stat -c '%Y %s' "$JR_PIDFILE")

(
    unset VARO_HOME
    jr_run "2024-03-09 02:03:20"
    expect_eq "exit status" 0 "$JR_STATUS"
) || exit 1

expect_text "log messages" "$(printf '%s\n' "main: Enter (193)" "main: Cannot get VARO_HOME, exit (199)")" \
    "$(jr_messages "$(jr_log 20240309)")"
expect_eq "pid file content" 12345 "$(cat "$JR_PIDFILE")"
expect_eq "pid file time and size" "$before" "$(stat -c '%Y %s' "$JR_PIDFILE")"
[ ! -e "$RECORD" ] || fail "jobs were launched: $(cat "$RECORD")"
