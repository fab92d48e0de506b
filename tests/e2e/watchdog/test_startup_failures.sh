# shellcheck shell=bash
# Start-up failures of the watchdog: each ends the detached watchdog with its
# message and status (0 for the installation root, 255 for the file checks),
# while the launching process always ends with 1. Nothing gets started and no
# pid file is claimed.
source "$E2E_ROOT/lib/watchdog.sh"

mgr=$VARO_ROOT/bin/varomgr
long_root=/$(printf 'r%.0s' $(seq 511))

# expect_failure NAME STATUS LINE...: the watchdog (launched in debug mode
# beforehand as NAME) printed exactly the given lines after its start lines
# and ended with STATUS, without running anything.
expect_failure() {
    local name=$1 status=$2
    shift 2
    expect_eq "$name: launching process status" 1 "$WD_LAUNCH_STATUS"
    local pid
    pid=$(wd_child_pid "$name")
    expect_eq "$name: watchdog status" "$status" "$(wd_wait_exit "$name" "$pid")"
    local expected
    expected=$(printf '%s\n' "$@")
    local actual
    actual=$(grep -v -e '^varomgrmon: parent pid = ' -e '^varomgrmon: child pid = ' \
        -e '^varomgrmon: VARO_HOME=' "$(wd_out "$name")")
    expect_eq "$name: messages" "$expected" "$actual"
    [ ! -e "$VARO_ROOT/bin/varomgrmon.pid" ] || fail "$name: pid file claimed"
    expect_eq "$name: scripts run" "" "$(record_calls)"
}

WD_ENV=(VARO_HOME=)
wd_launch empty_root -debug
expect_failure empty_root 0 "Missing environment variable: VARO_HOME , quit"

WD_ENV=(VARO_HOME="$long_root")
wd_launch long_root -debug
expect_failure long_root 0 "VARO_HOME = $long_root" "varomgrmon: VARO_HOME too long, quit"

# shellcheck disable=SC2034 # read by wd_launch (lib/watchdog.sh)
WD_ENV=()
mv "$mgr" "$mgr.real"
wd_launch missing_manager -debug
expect_failure missing_manager 255 "varomgrmon: failed to access exe file $mgr (errno:2)"

cp "$mgr.real" "$mgr"
chmod 0644 "$mgr"
wd_launch not_executable -debug
expect_failure not_executable 255 "varomgrmon: not executabe file  $mgr"

rm "$mgr"
mkdir "$mgr"
wd_launch directory -debug
expect_failure directory 255 "varomgrmon: not regular file  $mgr"

# The control script is checked as well.
rmdir "$mgr"
mv "$mgr.real" "$mgr"
chmod 0744 "$mgr"
mv "$VARO_ROOT/script/S99MANAGER" "$VARO_ROOT/script/S99MANAGER.real"
wd_launch missing_script -debug
expect_failure missing_script 255 \
    "varomgrmon: failed to access exe file $VARO_ROOT/script/S99MANAGER (errno:2)"
echo ok
