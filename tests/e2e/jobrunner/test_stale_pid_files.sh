# shellcheck shell=bash
# Pid files that do not name an older run: a live process that is not a job
# runner, a process that is gone, and contents that are empty, huge, zero or
# negative, or beyond the range of a pid. None of them may be signalled (0 and
# negative numbers would address process groups or every process); each run
# goes on, records its own pid and removes the file at its end.
source "$E2E_ROOT/lib/jobrunner.sh"

# A bystander in its own session: any stray SIGTERM to it, its group or to
# every process ends it.
setsid bash -c 'echo $$ >/opt/bystander.pid; exec sleep 100000' </dev/null >/dev/null 2>&1 &
wait_until "$JR_WAIT" test -s /opt/bystander.pid || fail "no bystander"
bystander=$(cat /opt/bystander.pid)
wait_until "$JR_WAIT" jr_file_is /proc/"$bystander"/comm sleep || fail "bystander is no sleep"
true &
gone=$!
wait "$gone"

exists_line="main: The old pid file '$JR_PIDFILE' exists (274)"

# jr_run_with_pidfile WHAT: a run at 02:59:00 after the pid file was prepared;
# checks what every such run must do, leaves its old-run messages in OLD_RUN.
jr_run_with_pidfile() {
    local what=$1
    rm -f "$VARO_ROOT"/log/varotasks.debug.* "$RECORD"
    jr_run_last_minute 2024-03-09
    expect_eq "exit status ($what)" 0 "$JR_STATUS"
    process_running "$bystander" || fail "bystander killed ($what)"
    [ ! -e "$JR_PIDFILE" ] || fail "pid file left behind ($what)"
    wait_until "$JR_WAIT" jr_recorded S99CLEANEXPIRE "" || fail "hour job not recorded ($what)"
    local messages
    messages=$(jr_messages "$(jr_log 20240309)")
    grep -qxF "main: Left (636)" <<<"$messages" || fail "no Left ($what)"
    ! grep -qE "is running|Try to kill|Cannot kill" <<<"$messages" || fail "old run signalled ($what)"
    OLD_RUN=$(grep -E '\((274|285|291|299|307)\)$' <<<"$messages")
}

jr_reset
printf '%s' "$bystander" >"$JR_PIDFILE"
jr_run_with_pidfile "live foreign process"
expect_text "old-run messages (live foreign process)" \
    "$(printf '%s\n' "$exists_line" "main: The old process '$bystander' is already stopped (307)")" \
    "$OLD_RUN"

printf '%s' "$gone" >"$JR_PIDFILE"
jr_run_with_pidfile "process gone"
expect_text "old-run messages (process gone)" \
    "$(printf '%s\n' "$exists_line" "main: The old process '$gone' is already stopped (307)")" \
    "$OLD_RUN"

: >"$JR_PIDFILE"
jr_run_with_pidfile "empty file"
expect_text "old-run messages (empty file)" "$exists_line" "$OLD_RUN"

# The rest are left open in what they say beyond the file's existence; they
# must only never signal anything.
for content in 0 -1 "-$bystander" 4294967295 "-4294967295" 99999999999999999999 "  $((bystander + 4294967296))"; do
    printf '%s' "$content" >"$JR_PIDFILE"
    jr_run_with_pidfile "content [$content]"
    head -n 1 <<<"$OLD_RUN" | grep -qxF "$exists_line" || fail "no exists line for [$content]"
done

head -c 1048576 /dev/zero | tr '\0' 7 >"$JR_PIDFILE"
jr_run_with_pidfile "a megabyte of digits"
head -c 3000000 /dev/urandom >"$JR_PIDFILE"
jr_run_with_pidfile "random bytes"
