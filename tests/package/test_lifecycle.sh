#!/bin/bash
# The packages' life cycle under a real systemd: boots systemd as PID 1 in a
# container (systemd-nspawn --boot) on an overlay of this machine's root with
# a tmpfs upper layer, so nothing is downloaded and nothing of the host
# changes; lays out the sandbox's stand-in manager and scripts under the
# product's root there, and checks, each step with its figures:
#   1. install: the unit is enabled and active, systemd reads the watchdog's
#      pid file (its main pid is the watchdog, whose keep-alive it accepts),
#      the watchdog starts the manager, the cron entry is in /etc/cron.d;
#   2. restart and stop leave the manager running with the same pid;
#   3. keep-alive: a stopped (SIGSTOP) watchdog is ended and started again by
#      systemd, the manager keeps its pid;
#   4. upgrade to a higher version: one restart of the watchdog, the manager
#      keeps its pid, the admin's change to the cron entry is kept;
#   5. remove stops the watchdog and leaves the manager running; purge leaves
#      nothing of the packages behind.
# The container is ended, the overlay unmounted and the container's control
# groups removed at the end, also when a check fails.
#
# Usage: test_lifecycle.sh BUILD_DIR [PACKAGES_DIR [ARCH]]
#   BUILD_DIR     a native build of this tree (the stand-in manager)
#   PACKAGES_DIR  what scripts/package.sh made (default build/packages)
#   ARCH          amd64 (default) or i386
set -u
project=$(cd "$(dirname "$0")/../.." && pwd)
# Every mount of this test lives in a mount namespace of its own (also the
# folders systemd-nspawn keeps under /run), so all of them end with it.
if [ -z "${VARO_PACKAGE_TEST_NS:-}" ]; then
    VARO_PACKAGE_TEST_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
build=$(cd "${1:?usage: test_lifecycle.sh BUILD_DIR [PACKAGES_DIR [ARCH]]}" && pwd)
packages=$(cd "${2:-$project/build/packages}" && pwd)
arch=${3:-amd64}
source "$project/tests/e2e/lib/common.sh"

watchdog_sec=30     # WatchdogSec= of the unit
pass_sec=5          # the watchdog's pause between passes
unit=varomgrmon.service
varo=/opt/kelp/varo
status=0
problem() {
    echo "FAIL: $*" >&2
    status=1
}
step() { printf '== %s\n' "$*"; }
figure() { printf '   %s\n' "$*"; }

tmp=$(mktemp -d /tmp/varo-package-test.XXXXXX)
root=$tmp/root
nspawn_pid=
cgroups=()

# The container's control groups go below ones of this test's own, in the
# hierarchies that systemd uses (the unified one and, on a hybrid host, its
# named one), so that they can all be removed at the end.
make_cgroups() {
    local point type options own
    # Mount point, file system type and its options, from each mount's line.
    while read -r point type options; do
        case $type in
        cgroup2) own=$(sed -n 's/^0:://p' /proc/self/cgroup) ;;
        cgroup) [[ ,$options, == *,name=systemd,* ]] || continue
            own=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup) ;;
        *) continue ;;
        esac
        mkdir "$point${own%/}/varo-package-test.$$" && cgroups+=("$point${own%/}/varo-package-test.$$")
    done < <(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { print $5, $(i + 1), $(i + 3); break } }' \
        /proc/self/mountinfo)
}
join_cgroups() {
    local group
    for group in "${cgroups[@]}"; do
        echo "$BASHPID" >"$group/cgroup.procs" || return 1
    done
}

cleanup() {
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # SIGTERM asks systemd-nspawn to shut the container down.
        kill -TERM "$nspawn_pid"
        wait_until 90 eval '! kill -0 "$nspawn_pid" 2>/dev/null' || kill -KILL "$nspawn_pid"
        wait "$nspawn_pid" 2>/dev/null
    fi
    [ $status -eq 0 ] || tail -n 30 "$tmp/console.log" 2>/dev/null
    umount "$root" "$tmp/lower" 2>/dev/null
    umount "$tmp" && rmdir "$tmp"
    local group
    for group in "${cgroups[@]}"; do
        # A group is gone a moment after its last process.
        wait_until 30 remove_cgroup "$group" || echo "could not remove the control group $group" >&2
    done
}
remove_cgroup() {
    [ ! -d "$1" ] || find "$1" -depth -type d -exec rmdir {} + 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The overlay: this machine's root file system alone (a bind mount that does
# not take the mounts below it) under a tmpfs that takes every change.
mount -t tmpfs -o mode=0755 varo-package-test "$tmp" || exit 1
mount -t tmpfs -o mode=0755 varo-package-test-run /run || exit 1
mkdir "$tmp/lower" "$tmp/upper" "$tmp/work" "$root"
mount --bind / "$tmp/lower" &&
    mount -t overlay varo-package-test -o "lowerdir=$tmp/lower,upperdir=$tmp/upper,workdir=$tmp/work" "$root" ||
    exit 1

# The stand-in installation, as the end-to-end sandboxes lay it out.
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
# same contents: what an upgrade does to a running installation).
lay_out_packages() {
    local deb=$packages/$arch/varo-health_*_"$arch".deb
    local unpacked=$tmp/repack
    mkdir -p "$root/root/packages" &&
        cp "$packages/$arch"/varo-health_*_"$arch".deb "$packages/$arch"/varo-common-standin_*_"$arch".deb \
            "$root/root/packages/" &&
        dpkg-deb -R $deb "$unpacked" || return 1
    old_version=$(sed -n 's/^Version: //p' "$unpacked/DEBIAN/control")
    new_version=$old_version+1
    sed -i "s/^Version: .*/Version: $new_version/" "$unpacked/DEBIAN/control"
    mkdir -p "$root/root/upgrade" &&
        dpkg-deb -b "$unpacked" "$root/root/upgrade/varo-health_${new_version}_$arch.deb" >/dev/null
}
# Services of this machine that the test does not need are not started. A
# policy-rc.d of this machine's image (as container images have) would keep
# the packages' scripts from starting and stopping the unit, unlike on an
# appliance.
mask_units() {
    rm -f "$root/usr/sbin/policy-rc.d"
    local name
    for name in postgresql.service postgresql@.service apt-daily.timer apt-daily-upgrade.timer \
        man-db.timer e2scrub_all.timer; do
        ln -sf /dev/null "$root/etc/systemd/system/$name"
    done
}
lay_out_installation || { problem "the stand-in installation could not be laid out"; exit 1; }
lay_out_packages || { problem "the packages could not be laid out"; exit 1; }
mask_units

# An i386 program runs where the kernel runs it, or else through qemu
# registered in a binfmt_misc instance of the container's own user
# namespace, as in the end-to-end tests (tests/e2e/lib/foreign_build.sh).
emulate=
nspawn_options=()
if [ "$arch" = i386 ]; then
    source "$project/tests/e2e/lib/foreign_build.sh"
    if ! runs_natively "$tmp/repack$varo/bin/varomgrmon"; then
        emulate=$(command -v qemu-i386-static) || { problem "qemu-i386-static is missing"; exit 1; }
        nspawn_options+=(--private-users=0:65536 --private-users-ownership=off)
    fi
fi

step "booting systemd in a container on an overlay of this machine's root"
make_cgroups
started=$SECONDS
(
    join_cgroups || exit 1
    exec systemd-nspawn --boot --directory="$root" --machine="varo-package-test-$$" \
        --register=no --keep-unit --private-network --console=read-only "${nspawn_options[@]}"
) >"$tmp/console.log" 2>&1 &
nspawn_pid=$!
leader=
find_leader() { leader=$(pgrep -P "$nspawn_pid" -x systemd); [ -n "$leader" ]; }
wait_until 60 find_leader || { problem "systemd did not start in the container"; exit 1; }
inside() { nsenter -t "$leader" -a -r -w "$@"; }
booted() {
    local state
    state=$(inside systemctl is-system-running 2>/dev/null)
    [ "$state" = running ] || [ "$state" = degraded ]
}
wait_until 180 booted || { problem "the container did not finish booting"; exit 1; }
figure "booted in $((SECONDS - started)) s: systemd $(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'), pid $leader on this machine"
if [ -n "$emulate" ]; then
    i386_binfmt=":varo-i386:M::$I386_MAGIC:$I386_MASK:$emulate:FP"
    nsenter -t "$leader" -U -m --preserve-credentials sh -c \
        'mount -t binfmt_misc varo-binfmt /proc/sys/fs/binfmt_misc &&
         printf %s "$1" >/proc/sys/fs/binfmt_misc/register' sh "$i386_binfmt" ||
        { problem "qemu could not be registered for i386 programs in the container"; exit 1; }
    figure "i386 programs run through $emulate, registered in the container's user namespace"
fi

# What the container's systemd says of the unit, and the processes.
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
check_manager_kept() {
    local now
    now=$(manager_pid)
    [ "$now" = "$1" ] || problem "$2: the manager's pid is [$now], not $1"
}

step "1. install"
started=$SECONDS
inside dpkg -i "/root/packages/varo-common-standin_${old_version}_$arch.deb" \
    "/root/packages/varo-health_${old_version}_$arch.deb" >"$tmp/install.log" 2>&1 ||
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

step "2. restart and stop"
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
inside systemctl start "$unit" || problem "systemctl start failed"
wait_until 30 watchdog_active || problem "the unit did not start again"

step "3. keep-alive"
watchdog=$(main_pid)
restarts=$(unit_property NRestarts)
inside kill -STOP "$watchdog"
stopped=$SECONDS
# Under emulation a pass takes longer.
slack=$([ -n "$emulate" ] && echo 30 || echo 10)
wait_until $((watchdog_sec + pass_sec + slack)) new_watchdog "$watchdog" ||
    problem "systemd did not end and start again the stopped watchdog within $((watchdog_sec + pass_sec + slack)) s"
figure "SIGSTOP to $watchdog: ended and started again as $(main_pid) after $((SECONDS - stopped)) s" \
    "(WatchdogSec=$watchdog_sec), restarts $restarts -> $(unit_property NRestarts), manager pid $(manager_pid)"
[ "$(unit_property NRestarts)" = $((restarts + 1)) ] || problem "not restarted by systemd once"
inside journalctl -q -u "$unit" -o cat | grep -q 'Watchdog timeout' ||
    problem "systemd did not end the watchdog for a missed keep-alive"
check_manager_kept "$manager" "keep-alive"

step "4. upgrade"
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

step "5. remove and purge"
ours=$(inside dpkg -L varo-health varo-common-standin | sort -u)
watchdog=$(main_pid)
started=$SECONDS
inside dpkg -r varo-health varo-common-standin >"$tmp/remove.log" 2>&1 ||
    { cat "$tmp/remove.log"; problem "dpkg -r failed"; }
inside test -d "/proc/$watchdog" && problem "the watchdog $watchdog runs on after remove"
figure "dpkg -r in $((SECONDS - started)) s: unit $(inside systemctl is-active "$unit"), manager pid $(manager_pid)"
check_manager_kept "$manager" "remove"
inside test -e /etc/cron.d/varotasks || problem "remove took the cron conffile"
inside dpkg -P varo-health varo-common-standin >"$tmp/purge.log" 2>&1 ||
    { cat "$tmp/purge.log"; problem "dpkg -P failed"; }
for package in varo-health varo-common-standin; do
    [ -z "$(inside dpkg -L "$package" 2>/dev/null)" ] || problem "dpkg -L $package lists files after purge"
done
# Files (not the folders others share) the packages had installed, and
# anything of ours where the unit, the cron entry or the programs lived.
left=$(for path in $ours; do inside test -e "$path" && ! inside test -d "$path" && echo "$path"; done
    inside find $varo /etc/cron.d /etc/systemd /lib/systemd/system /run/systemd/system /var/lib/systemd \
        \( -name 'varomgrmon*' -o -name 'varotasks*' -o -name 'libvarocommon*' \) 2>/dev/null)
[ -z "$left" ] || problem "left after purge: $left"
figure "purged: nothing of ours left; manager pid $(manager_pid)"
check_manager_kept "$manager" "purge"

[ $status -eq 0 ] && echo "package life cycle ($arch): all checks passed"
exit $status
