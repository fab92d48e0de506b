#!/bin/bash
# Installs, as root, the Debian packages that building, testing and the demo
# need, when any of them is missing. Safe to run again.
set -eu
packages=(
    cmake g++ g++-multilib make googletest libgtest-dev libgmock-dev
    faketime libfaketime net-tools psmisc procps iproute2 util-linux
    postgresql postgresql-client man-db groff-base qemu-user systemd
    clang libclang-rt-dev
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
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
