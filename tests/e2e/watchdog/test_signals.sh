# shellcheck shell=bash
# Signals: SIGUSR1 is caught and changes nothing; SIGTERM or SIGINT during
# the pause between passes ends the watchdog at once, with status 0, its pid
# file removed and no further pass.
source "$E2E_ROOT/lib/watchdog.sh"

pid_file=$VARO_ROOT/bin/varomgrmon.pid

for sig in TERM INT; do
    wd_launch "$sig" -debug
    pid=$(wd_child_pid "$sig")
    wait_passes "$sig" 2

    kill -USR1 "$pid"
    wait_until 10 grep -q -F -x "****** HandleSIGTERM[10], pid = [$pid] ******" "$(wd_out "$sig")" ||
        fail "$sig: no SIGUSR1 line"
    wait_passes "$sig" 2
    process_running "$pid" || fail "$sig: ended by SIGUSR1"
    [ -e "$pid_file" ] || fail "$sig: pid file gone after SIGUSR1"

    # Signalled while frozen in the pause: the signal is handled as soon as
    # it runs again, still inside the pause.
    freeze_in_pause "$pid"
    passes=$(wd_passes "$sig")
    kill "-$sig" "$pid"
    kill -CONT "$pid"
    expect_eq "$sig: status" 0 "$(wd_wait_exit "$sig" "$pid" 5)"
    [ ! -e "$pid_file" ] || fail "$sig: pid file left"
    expect_eq "$sig: passes after the signal" "$passes" "$(wd_passes "$sig")"
    signo=$(kill -l "$sig")
    grep -q -F -x "****** HandleSIGTERM[$signo], pid = [$pid] ******" "$(wd_out "$sig")" ||
        fail "$sig: no handler line"
done
echo ok
