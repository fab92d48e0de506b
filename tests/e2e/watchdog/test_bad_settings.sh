# shellcheck shell=bash
# Odd settings and odd answers of the platform query tool: the watchdog keeps
# running and passing, and does what its settings amount to.
#  - odbc.ini and main.cf missing, empty, binary or with over-long lines: the
#    probe goes wherever the address reads to and fails; with both the address
#    and the LDAP host empty they compare equal and the recipient check is
#    switched off at the third failing pass, exactly once.
#  - the query tool printing nothing, garbage, or the peer's own address
#    empties the quarantine list: no probe of the cut-off peer is made.
source "$E2E_ROOT/lib/watchdog.sh"
source "$E2E_ROOT/lib/pg.sh"
source "$E2E_ROOT/lib/netpeer.sh"

odbc=$VARO_ROOT/config/odbc.ini
maincf=$VARO_ROOT/postfix/etc/postfix/main.cf
answer=/opt/KelpLabs/Amberdock/data_port_ip
long=$(head -c 6000 /dev/zero | tr '\0' x)
binary() { head -c 3000 /dev/urandom; printf '\0\n\0[VARO]\0Servername=\377\n'; }

# run_case NAME ODBC MAINCF POSTCTL_CALLS: files given as "missing", "empty",
# "binary" or literal content; the watchdog makes 5 passes and must run the
# recipient-check command POSTCTL_CALLS times ("any": what a binary INI file
# reads to is up to its reader, only a crash or a hang would be wrong).
run_case() {
    local name=$1 calls
    local -a what=("$2" "$3")
    local -a files=("$odbc" "$maincf")
    local i
    for i in 0 1; do
        case ${what[$i]} in
        missing) rm -f "${files[$i]}" ;;
        empty) : >"${files[$i]}" ;;
        binary) binary >"${files[$i]}" ;;
        *) printf '%s\n' "${what[$i]}" >"${files[$i]}" ;;
        esac
    done
    calls=$(record_count "postctl.sh	disable rcpt_check")
    wd_launch "$name" -debug
    local pid
    pid=$(wd_child_pid "$name")
    wait_passes "$name" 5
    process_running "$pid" || fail "$name: watchdog ended"
    if [ "$4" != any ]; then
        expect_eq "$name: recipient check command" $((calls + $4)) \
            "$(record_count "postctl.sh	disable rcpt_check")"
    fi
    kill -TERM "$pid"
    expect_eq "$name: status" 0 "$(wd_wait_exit "$name" "$pid")"
}

run_case both_missing missing missing 1
grep -q -x 'connect to :0, returned -1' "$(wd_out both_missing)" || fail "missing settings: no probe of the empty address"
run_case both_empty empty empty 1
run_case odbc_missing missing 'ldapvela_server_host = 127.0.0.5:389' 0
run_case maincf_missing "$(printf '[VARO]\nServername=127.0.0.5\nPort=5432')" missing 0
run_case both_binary binary binary any
run_case long_lines "$(printf '[VARO]\nServername=%s\nPort=5432%s' "$long" "$long")" \
    "ldapvela_server_host = $long:389" 0
run_case long_host "$(printf '[VARO]\nServername=127.0.0.5\nPort=5432')" \
    "$(printf '# %s\nldapvela_server_host = 127.0.0.5:389\nldapvela_server_host = %s' "$long" "$long")" 0

# The query tool: a peer that stopped answering is probed (and times out)
# only when the tool's answer does not hide it.
pg_init /opt/sandbox/euqdb || fail "initdb failed"
peer_create
pg_start /opt/sandbox/euqdb "$PEER_ADDR" 5432 "$PEER_PID" || fail "quarantine db did not start"
pg_hold_connection "$PEER_ADDR"
peer_cut
printf '[VARO]\nServername=127.0.0.1\nPort=5432\n' >"$odbc"
for case in default nothing garbage own_address; do
    case $case in
    default) rm -f "$answer" ;;
    nothing) : >"$answer" ;;
    garbage) printf '[*\\\n\001\002 no address here\n' >"$answer" ;;
    own_address) echo "$PEER_ADDR" >"$answer" ;;
    esac
    wd_launch "adcfg_$case" -debug
    pid=$(wd_child_pid "adcfg_$case")
    wait_passes "adcfg_$case" 4 60
    process_running "$pid" || fail "adcfg $case: watchdog ended"
    timeouts=$(count_lines "$WD_WORK/adcfg_$case.err" '^Timeout in select() - Cancelling!$')
    if [ "$case" = default ]; then
        [ "$timeouts" -ge 3 ] || fail "adcfg $case: peer not probed ($timeouts timeouts)"
    else
        expect_eq "adcfg $case: timeouts" 0 "$timeouts"
    fi
    kill -TERM "$pid"
    expect_eq "adcfg $case: status" 0 "$(wd_wait_exit "adcfg_$case" "$pid")"
done
echo ok
