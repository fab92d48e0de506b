#!/bin/bash
# Installs, as root, the Debian packages that building, testing and the demo
# need, when any of them is missing. Safe to run again.
set -eu
# The 32-bit build's end-to-end tests need the i386 run-time libraries, the
# i386 libfaketime (from the i386 architecture, added below) and a statically
# linked qemu-i386 for kernels that cannot run i386 programs themselves.
# The packages (scripts/package.sh) are built with debhelper and checked with
# lintian; the i386 ones with the multilib compiler (Debian's i386 cross
# compiler cannot be installed beside it) and the i386 binutils, which strip
# them. Their test boots systemd in a container (systemd-nspawn) on this
# machine's root, where Debian's node exporter serves the watchdog's metrics
# file (installed here, it is there as Debian installed it) to curl. The
# fast check (scripts/check.sh) needs clang-format and shellcheck.
# promtool (Debian's prometheus) checks and tests the alert rules and checks
# the metrics texts; the fleet (tests/fleet/) watches its appliances' node
# exporters with Debian's Prometheus and Alertmanager, started by the fleet
# itself: no server is started at install.
packages=(
    cmake g++ g++-multilib make googletest libgtest-dev libgmock-dev
    faketime libfaketime net-tools psmisc procps iproute2 util-linux binutils
    postgresql postgresql-client man-db groff-base qemu-user qemu-user-static systemd
    clang libclang-rt-dev libc6-i386 lib32stdc++6 libfaketime:i386
    debhelper dpkg-dev fakeroot lintian systemd-container binutils-i686-linux-gnu
    python3-prometheus-client prometheus-node-exporter curl prometheus prometheus-alertmanager
    clang-format shellcheck
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -qq
    # Without systemd as PID 1 (a container), the packages' init scripts
    # would start the Prometheus server, the Alertmanager and the node
    # exporter on this machine, which nothing here needs running: unless the
    # machine has a policy of its own, one that refuses every start is in
    # place for the install.
    policy=/usr/sbin/policy-rc.d
    if [ ! -d /run/systemd/system ] && [ ! -e "$policy" ]; then
        trap 'rm -f "$policy"' EXIT
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
