#!/bin/bash
# The packages' life cycle under a real systemd: boots systemd as PID 1 in a
# container (systemd-nspawn --boot) on an overlay of this machine's root with
# a tmpfs upper layer, so nothing is downloaded and nothing of the host
# changes; lays out the sandbox's stand-in manager and scripts under the
# product's root there, and checks, each step with its figures:
#   1. install: the unit is enabled and active, systemd reads the watchdog's
#      pid file (its main pid is the watchdog, whose keep-alive it accepts),
#      the watchdog starts the manager, the cron entry is in /etc/cron.d;
#      systemctl status shows the launching process's end (status 1, the
#      daemon detached) as a success; the alert rules are installed as a
#      conffile in /etc/prometheus and promtool check rules takes them;
#   2. status text and metrics: systemd shows the watchdog's status
#      ("pass N: ..."), whose pass number grows; Debian's node exporter
#      (prometheus-node-exporter, installed on this machine and so in the
#      container, started there at boot) serves varomgrmon_passes_total from
#      the watchdog's file in its textfile folder, and the value grows between
#      two scrapes; the page passes Debian's Prometheus client parser; a
#      job-runner run as cron starts it (in a time zone whose local time is
#      in minute 56, so that it works one slot and ends) has its end and exit
#      status served too, and its summary of the hour in the journal;
#   3. restart and stop leave the manager running with the same pid; a
#      launcher that ends with status 255 (it could not fork) fails the start;
#   4. keep-alive: a stopped (SIGSTOP) watchdog is ended and started again by
#      systemd, the manager keeps its pid;
#   5. upgrade to a higher version: one restart of the watchdog, the manager
#      keeps its pid, the admin's change to the cron entry is kept;
#   6. remove stops the watchdog and leaves the manager running, and takes
#      the programs' metrics files and their temporary files out of the
#      textfile folder, a link as a name, nothing of another exporter's, and
#      nothing at all where the folder is a link; the alert rules an
#      operator changed stay after remove; purge leaves nothing of the
#      packages behind.
# The checks are lifecycle_lib.sh's, which the 32-bit system test runs too.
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

source "$project/tests/package/lifecycle_lib.sh"
# This machine's root is the container's: scripts/install-deps.sh put
# promtool there.
promtool_required=1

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

# Services of this machine that the test does not need are not started. A
# policy-rc.d of this machine's image (as container images have) would keep
# the packages' scripts from starting and stopping the unit, unlike on an
# appliance.
mask_units() {
    rm -f "$root/usr/sbin/policy-rc.d"
    local name
    for name in postgresql.service postgresql@.service apt-daily.timer apt-daily-upgrade.timer \
        man-db.timer e2scrub_all.timer prometheus.service prometheus-alertmanager.service; do
        ln -sf /dev/null "$root/etc/systemd/system/$name"
    done
}
# Debian's node exporter comes with this machine's root, as Debian installed
# it (scripts/install-deps.sh), and starts with the container's systemd: its
# textfile collector reads the folder the unit names in VARO_METRICS_DIR.
metrics_url=http://127.0.0.1:9100/metrics
node_exporter=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Status} ${Version}' \
    prometheus-node-exporter 2>/dev/null)
[[ $node_exporter == "install ok installed "* ]] ||
    { problem "prometheus-node-exporter is not installed here (scripts/install-deps.sh installs it)"; exit 1; }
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
figure "prometheus-node-exporter ${node_exporter##* } in the container: $(inside systemctl is-active prometheus-node-exporter)"
if [ -n "$emulate" ]; then
    i386_binfmt=":varo-i386:M::$I386_MAGIC:$I386_MASK:$emulate:FP"
    nsenter -t "$leader" -U -m --preserve-credentials sh -c \
        'mount -t binfmt_misc varo-binfmt /proc/sys/fs/binfmt_misc &&
         printf %s "$1" >/proc/sys/fs/binfmt_misc/register' sh "$i386_binfmt" ||
        { problem "qemu could not be registered for i386 programs in the container"; exit 1; }
    figure "i386 programs run through $emulate, registered in the container's user namespace"
fi

lifecycle_steps

[ $status -eq 0 ] && echo "package life cycle ($arch): all checks passed"
exit $status
