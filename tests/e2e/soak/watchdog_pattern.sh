# shellcheck shell=bash
# The watchdog soak's fixed pattern of events, the model of what the watchdog
# does under it, and the per-pass hook that makes the events happen (sourced;
# see watchdog_soak_body.sh beside this file).
#
# Events are tied to pass numbers, not to times: the hook runs inside each
# pass (the peer-list command of the quarantine check calls the platform query
# tool, which the soak wraps), counts the passes and, while the pass waits for
# it, stops or starts the administration database, cuts or restores the
# quarantine peer, or kills the manager. So the events land on exactly the
# passes the pattern names, however busy the machine is.
#
# Within pass n: the manager check and the administration database probe come
# before the hook, the quarantine probe after it. An event of pass n
# therefore changes the database probe from pass n + 1 on, the quarantine
# probe from pass n on, and a killed manager is started again in pass n + 1
# (unless pass n itself ends with a manager restart).

SOAK_CYCLE=100
# A sample every 25 passes: enough points for a slope of resident memory
# that shows a leak of a few hundred bytes a pass within 300 passes.
SOAK_SAMPLE_EVERY=25
SOAK_DIR=/opt/sandbox/soak
# shellcheck disable=SC2034 # read by watchdog_soak_body.sh, which sources this
SOAK_PASSES_FILE=$SOAK_DIR/passes
SOAK_SAMPLES=$SOAK_DIR/samples
SOAK_EVENTS=$SOAK_DIR/events
# shellcheck disable=SC2034 # read by watchdog_soak_body.sh, which sources this
SOAK_FAILURES=$SOAK_DIR/failures

# One cycle of SOAK_CYCLE passes, repeated: "position event" with the
# position n mod SOAK_CYCLE of the pass whose hook makes the event.
#   5-11   an outage of six failing passes: recipient check off, one recovery
#   20-22  two failing passes: nothing happens
#   30-33  exactly three failing passes; the manager is killed in the
#          recovery pass, whose manager restart starts it again
#   40-47  the quarantine peer fails seven passes: two rounds
#   52-54  the quarantine peer fails two passes: nothing happens
#   60-73  the peer fails while the database is down (two failures of the
#          check not acted on) and once more after the recovery
#   80-87  the check fails in the very pass of the recovery: one round
SOAK_PATTERN="5 db_down
11 db_up
15 kill_manager
20 db_down
22 db_up
30 db_down
33 db_up
34 kill_manager
40 peer_cut
47 peer_restore
52 peer_cut
54 peer_restore
57 kill_manager
60 db_down
62 peer_cut
68 db_up
73 peer_restore
80 db_down
84 peer_cut
85 db_up
86 kill_manager
87 peer_restore
97 kill_manager"

# The pattern by position: SOAK_AT[position] holds that position's events.
declare -gA SOAK_AT=()
while read -r soak_at soak_event; do
    SOAK_AT[$soak_at]+="$soak_event "
done <<<"$SOAK_PATTERN"
unset soak_at soak_event

# soak_events N: the events of pass N, separated by blanks.
soak_events() {
    echo "${SOAK_AT[$(($1 % SOAK_CYCLE))]:-}"
}

# soak_killed_before N: the manager was killed in pass N - 1.
soak_killed_before() {
    [[ " ${SOAK_AT[$((($1 - 1) % SOAK_CYCLE))]:-} " == *" kill_manager "* ]]
}

# soak_busy N: pass N has something for the hook to do: an event, a sample,
# the check after a kill.
soak_busy() {
    [ $(($1 % SOAK_SAMPLE_EVERY)) -eq 0 ] || [ -n "${SOAK_AT[$(($1 % SOAK_CYCLE))]:-}" ] ||
        soak_killed_before "$1"
}

# soak_model PASSES: what the watchdog does in PASSES passes of the pattern,
# as "name value" lines, from the rules of the supervision loop: the database
# taken as down at its third consecutive failure (recipient check switched
# off then, since its address is the relay's LDAP host), recovered at the
# first pass that reaches it; the quarantine check false at every third
# consecutive failure and acted on only while the database is up; the two
# restarts at most once per pass.
soak_model() {
    local passes=$1 n event
    local db_down=0 peer_cut=0 fail_count=0 euq_count=0 up=1
    local -A c=()
    for n in $(seq 1 "$passes"); do
        local db_failed=$db_down hang=0 manager=0 killed=0
        for event in ${SOAK_AT[$((n % SOAK_CYCLE))]:-}; do
            case $event in
            db_down) db_down=1 ;;
            db_up) db_down=0 ;;
            peer_cut) peer_cut=1 ;;
            peer_restore) peer_cut=0 ;;
            kill_manager) killed=1 ;;
            esac
        done
        if [ "$db_failed" -eq 1 ]; then
            c[admin_failures]=$((c[admin_failures] + 1))
            fail_count=$((fail_count + 1))
            if [ "$fail_count" -gt 2 ]; then
                up=0
                c[down_lines]=$((c[down_lines] + 1))
            fi
            [ "$fail_count" -eq 3 ] && c[postctl]=$((c[postctl] + 1))
        else
            up=1
            if [ "$fail_count" -gt 2 ]; then
                hang=1 manager=1
                c[killall_euqutil]=$((c[killall_euqutil] + 1))
            fi
            fail_count=0
        fi
        if [ "$peer_cut" -eq 1 ]; then
            c[timeouts]=$((c[timeouts] + 1))
            euq_count=$((euq_count + 1))
        else
            euq_count=0
        fi
        if [ "$euq_count" -gt 2 ]; then
            euq_count=0
            if [ "$up" -eq 1 ]; then
                hang=1 manager=1
                c[euq_rounds]=$((c[euq_rounds] + 1))
                c[killall_euqutil]=$((c[killall_euqutil] + 1))
                c[killall_db_maintain]=$((c[killall_db_maintain] + 1))
            fi
        fi
        c[hang_restarts]=$((c[hang_restarts] + hang))
        c[manager_restarts]=$((c[manager_restarts] + manager))
        c[kills]=$((c[kills] + killed))
        # A kill in a pass that restarts the manager needs no start.
        [ "$killed" -eq 1 ] && [ "$manager" -eq 0 ] && c[manager_starts]=$((c[manager_starts] + 1))
    done
    # The start before the first pass.
    c[manager_starts]=$((c[manager_starts] + 1))
    for n in admin_failures down_lines postctl killall_euqutil killall_db_maintain timeouts \
        euq_rounds hang_restarts manager_restarts kills manager_starts; do
        echo "$n ${c[$n]:-0}"
    done
}

# soak_watchdog_pid: the watchdog among this process's ancestors.
soak_watchdog_pid() {
    local pid=$$
    while [ "$pid" -gt 1 ]; do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = varomgrmon ] && {
            echo "$pid"
            return 0
        }
        pid=$(awk '{print $4}' "/proc/$pid/stat")
    done
    return 1
}

# soak_sample N: one line "pass VmRSS-KiB descriptors children zombies" of
# the watchdog, taken while it waits for its peer-list command (which is one
# of its children then).
soak_sample() {
    local wd rss fds kids=0 zombies=0 child
    wd=$(soak_watchdog_pid) || fail "pass $1: watchdog not found above the hook"
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$wd/status")
    fds=$(find "/proc/$wd/fd" -mindepth 1 -maxdepth 1 | wc -l)
    for child in $(cat /proc/"$wd"/task/*/children); do
        kids=$((kids + 1))
        [ "$(awk '{print $3}' "/proc/$child/stat" 2>/dev/null)" = Z ] && zombies=$((zombies + 1))
    done
    echo "$1 $rss $fds $kids $zombies" >>"$SOAK_SAMPLES"
}

# soak_pass N: the hook's work in pass N (run without the fake clock).
soak_pass() {
    local n=$1 event old
    source "$SOAK_DIR/state"
    if soak_killed_before "$n"; then
        old=$(cat "$SOAK_DIR/killed")
        manager_running "$old" || fail "pass $n: manager $old killed in pass $((n - 1)) not replaced"
        echo "$n restarted" >>"$SOAK_EVENTS"
    fi
    for event in $(soak_events "$n"); do
        case $event in
        db_down) pg_stop "$SOAK_DIR/admindb" || fail "pass $n: database did not stop" ;;
        db_up) pg_start "$SOAK_DIR/admindb" 127.0.0.5 || fail "pass $n: database did not start" ;;
        peer_cut) peer_cut ;;
        peer_restore)
            peer_restore
            # The probe that follows in this pass must find the link passing.
            wait_until 10 timeout 2 bash -c ": >/dev/tcp/$PEER_ADDR/5432" ||
                fail "pass $n: peer not reachable after the restore"
            ;;
        kill_manager)
            old=$(manager_pids)
            [ -n "$old" ] || fail "pass $n: no manager to kill"
            kill -KILL "$old"
            wait_until 10 process_ended "$old" || fail "pass $n: manager $old survived SIGKILL"
            echo "$old" >"$SOAK_DIR/killed"
            ;;
        esac
        echo "$n $event" >>"$SOAK_EVENTS"
    done
    if [ $((n % SOAK_SAMPLE_EVERY)) -eq 0 ]; then
        soak_sample "$n"
        # The last pass: the watchdog ends after this pass's quarantine check.
        [ "$n" -ge "$SOAK_TOTAL" ] && kill -TERM "$(soak_watchdog_pid)"
    fi
    return 0
}
