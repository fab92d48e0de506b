# shellcheck shell=bash
# Without a usable log folder the run does its work all the same: it only loses
# its messages.
source "$E2E_ROOT/lib/jobrunner.sh"
jr_reset
# Each run sleeps to 02:55 and works through slot 11, if it reads its clock
# before minute 59.
rate=$(jr_rate_within 270)
export STANDIN_RECORD=$VARO_ROOT/standin.record
RECORD=$STANDIN_RECORD

rm -rf "$VARO_ROOT/log"
jr_run "2024-03-09 02:54:30" "$rate"
expect_eq "exit status without a log folder" 0 "$JR_STATUS"
[ ! -e "$VARO_ROOT/log" ] || fail "the log folder was created"
wait_until "$JR_WAIT" jr_recorded S99CLEANEXPIRE "" ||
    fail "hour job not recorded without a log folder"
expect_eq "slot 11 report without a log folder" 1 "$(jr_record_count S99REPORT "-s start")"
[ ! -e "$JR_PIDFILE" ] || fail "pid file left behind without a log folder"

rm -f "$RECORD"
mkdir "$VARO_ROOT/log"
mount -t tmpfs -o ro,mode=0755 varo-log-ro "$VARO_ROOT/log"
jr_run "2024-03-09 02:54:30" "$rate"
expect_eq "exit status with a read-only log folder" 0 "$JR_STATUS"
wait_until "$JR_WAIT" jr_recorded S99CLEANEXPIRE "" ||
    fail "hour job not recorded with a read-only log folder"
expect_eq "slot 11 report with a read-only log folder" 1 "$(jr_record_count S99REPORT "-s start")"
expect_eq "files in the read-only log folder" "" "$(ls -A "$VARO_ROOT/log")"
umount "$VARO_ROOT/log"

# A log path that is a file, not a folder.
rm -f "$RECORD"
rmdir "$VARO_ROOT/log" && touch "$VARO_ROOT/log"
jr_run "2024-03-09 02:54:30" "$rate"
expect_eq "exit status with a file as log folder" 0 "$JR_STATUS"
wait_until "$JR_WAIT" jr_recorded S99CLEANEXPIRE "" ||
    fail "hour job not recorded with a file as log folder"
expect_eq "slot 11 report with a file as log folder" 1 "$(jr_record_count S99REPORT "-s start")"
