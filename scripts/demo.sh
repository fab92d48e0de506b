#!/bin/bash
# The demo: both programs at work on the bundled sandbox installation.
#
# Builds what is missing, then, in isolated namespaces (so that the programs'
# fixed paths such as /opt/kelp/varo and /etc/init.d/rcVaro resolve into the
# sandbox and nothing on the host is touched), runs varomgrmon -debug against
# a real PostgreSQL and the stand-in manager and scripts, and then one
# simulated hour of varotasks on an accelerated clock.
#
# Ctrl-C stops everything it started. Logs and records are kept in the folder
# printed at the end ($DEMO_OUT, or a new folder under /tmp).
set -u
cd "$(dirname "$0")/.."
project=$PWD

say() { printf '\n==> %s\n' "$*"; }

build_if_missing() {
    local dir=${VARO_BIN_DIR:-$project/build/demo}
    if [ ! -x "$dir/watchdog/varomgrmon" ] || [ ! -x "$dir/jobrunner/varotasks" ] ||
        [ ! -x "$dir/sandbox/varomgr" ] || [ ! -e "$dir/sandbox/libsleepfix.so" ]; then
        say "Building the programs into $dir (first run only)"
        cmake -S "$project" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARO_BUILD_TESTS=OFF \
            >/dev/null || return 1
        cmake --build "$dir" -j"$(nproc)" >/dev/null || return 1
    fi
    VARO_BIN_DIR=$(cd "$dir" && pwd)
    export VARO_BIN_DIR
}

can_isolate() {
    [ "$(id -u)" -eq 0 ] &&
        unshare --mount --pid --net --fork --mount-proc --propagation private true 2>/dev/null
}

DEMO_OUT=${DEMO_OUT:-$(mktemp -d /tmp/varo-demo.XXXXXX)}
mkdir -p "$DEMO_OUT"
export DEMO_OUT
trap 'say "Interrupted: everything the demo started has been stopped."; say "Logs and records so far: $DEMO_OUT"; exit 130' INT TERM

if [ "$(id -u)" -eq 0 ]; then
    bash scripts/install-deps.sh || exit 1
fi
build_if_missing || { echo "build failed" >&2; exit 1; }

if can_isolate; then
    source tests/e2e/lib/sandbox.sh
    sandbox_enter "$project/scripts/demo-inside.sh"
    status=$?
else
    say "This demo needs root and Linux namespaces (unshare) to run the watchdog:"
    echo "    its fixed paths (/etc/init.d/rcVaro, /opt/kelp/varo/script/postctl.sh)"
    echo "    must lead into a sandbox, not into this host. Running what can run"
    echo "    without them: one simulated hour of varotasks in a temporary installation."
    bash scripts/demo-jobrunner.sh "$(mktemp -d /tmp/varo-demo-root.XXXXXX)"
    status=$?
fi
trap - INT TERM
say "Logs and records are in $DEMO_OUT"
ls -1 "$DEMO_OUT" | sed 's/^/    /'
exit $status
