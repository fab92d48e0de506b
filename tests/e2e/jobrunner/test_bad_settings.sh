# shellcheck shell=bash
# Settings files that are missing, empty, binary, with overlong lines, or with
# values out of range or not numbers: the run reads what it can, logs the
# values it uses, and goes on. Each run starts in minute 59 to stay short.
source "$E2E_ROOT/lib/jobrunner.sh"
ini=$VARO_ROOT/config/varo.ini

# jr_settings_run WHAT: one run; prints its messages up to the first launch.
jr_settings_run() {
    rm -f "$VARO_ROOT"/log/varotasks.debug.* "$RECORD"
    jr_run_last_minute 2024-03-09
    expect_eq "exit status ($1)" 0 "$JR_STATUS"
    wait_until "$JR_WAIT" jr_recorded S99CLEANEXPIRE "" || fail "hour job not recorded ($1)"
    jr_messages "$(jr_log 20240309)" >/opt/jr-messages || fail "log of ($1)"
    grep -qxF "main: Left (636)" /opt/jr-messages || fail "no Left ($1)"
    sed -n '/execute command/q;p' /opt/jr-messages
}

jr_reset
rm -f "$ini"
cannot="get_ini_item: Cannot open file: $ini (148)"
expected=$(printf '%s\n' "main: Enter (193)" "$cannot" "main: mgr_restart_hour = 23 (221)" \
    "$cannot" "main: bif_feedback_enable is : 1 (236)" "$cannot" "main: feedback_bif_hour is : 5 (249)" \
    "$cannot" "main: feedback_bif_wday is : 0 (263)")
expect_text "missing file" "$expected" "$(jr_settings_run "missing file")"

: >"$ini"
expect_text "empty file" "$(jr_settings_lines 23 1 5 0)" "$(jr_settings_run "empty file")"

# Every byte value, zero bytes included, and the section names among them.
all_bytes=
for b in {0..255}; do
    printf -v hex '\\x%02x' "$b"
    all_bytes+=$hex
done
for _ in 1 2 3 4; do
    printf "$all_bytes"
    printf '[bif]\0bif_feedback_hour=3\0\r[varo_manager\x80]\nmgr_restart_hour\x00=4\n'
done >"$ini"
expect_text "binary file" "$(jr_settings_lines 23 1 5 0)" "$(jr_settings_run "binary file")"

# Lines are read in pieces of 4094 characters, each piece a line of its own.
{
    echo "[varo_manager]"
    printf 'x%.0s' $(seq 4094)
    echo "mgr_restart_hour = 7"
    echo "mgr_restart_hour = 3"
    echo "[bif]"
    printf 'y%.0s' $(seq 9000)
    echo
    echo "bif_feedback_hour = 9"
    printf ' %.0s' $(seq 4093)
    echo "bif_feedback_wday = 3"
} >"$ini"
expect_text "long lines" "$(jr_settings_lines 7 1 9 0)" "$(jr_settings_run "long lines")"

hour_warning="main: feedback_bif_hour's value is not valid, use default:5 (245)"
wday_warning="main: feedback_bif_wday's value is not valid, use default:0 (258)"
printf '[varo_manager]\nmgr_restart_hour = 24\n[bif]\nbif_feedback_enable = No\nbif_feedback_hour = 24\nbif_feedback_wday = -1\n' >"$ini"
expected=$(printf '%s\n' "main: Enter (193)" "main: mgr_restart_hour = 23 (221)" \
    "main: bif_feedback_enable is : 1 (236)" "$hour_warning" "main: feedback_bif_hour is : 5 (249)" \
    "$wday_warning" "main: feedback_bif_wday is : 0 (263)")
expect_text "values out of range" "$expected" "$(jr_settings_run "values out of range")"

printf '[varo_manager]\nmgr_restart_hour = abc\n[bif]\nbif_feedback_enable = disable\nbif_feedback_hour = 7pm\nbif_feedback_wday = 99999999999\n' >"$ini"
expected=$(printf '%s\n' "main: Enter (193)" "main: mgr_restart_hour = 0 (221)" \
    "main: bif_feedback_enable is : 0 (236)" "main: feedback_bif_hour is : 7 (249)" \
    "$wday_warning" "main: feedback_bif_wday is : 0 (263)")
expect_text "values not numbers" "$expected" "$(jr_settings_run "values not numbers")"

# A number beyond 32 bits is held at the limit, not wrapped round to 5.
printf '[varo_manager]\nmgr_restart_hour = -1\n[bif]\nbif_feedback_enable = 0\nbif_feedback_hour = 4294967301\nbif_feedback_wday = 6\n' >"$ini"
expected=$(printf '%s\n' "main: Enter (193)" "main: mgr_restart_hour = 23 (221)" \
    "main: bif_feedback_enable is : 0 (236)" "$hour_warning" "main: feedback_bif_hour is : 5 (249)" \
    "main: feedback_bif_wday is : 6 (263)")
expect_text "values beyond 32 bits" "$expected" "$(jr_settings_run "values beyond 32 bits")"
