#!/bin/bash
# The demo: both programs at work on the bundled sandbox installation.
#
# Installs the packages it needs and builds what is missing (one line each
# here, their output in logs of the demo's folder), then, in isolated
# namespaces (so that the programs' fixed paths such as /opt/kelp/varo and
# /etc/init.d/rcVaro resolve into the sandbox and nothing on the host is
# touched), runs varomgrmon -debug against a real PostgreSQL and the stand-in
# manager and scripts, showing its status line as it changes, and then one
# simulated hour of varotasks on an accelerated clock; last, the metrics
# files they wrote.
#
# Ctrl-C stops everything it started. Logs and records are kept in the folder
# printed at the end ($DEMO_OUT, or a new folder under /tmp).
set -u
cd "$(dirname "$0")/.." || exit 1
project=$PWD

say() { printf '\n==> %s\n' "$*"; }

# step_failed LOG: ends a step's line, and shows where its whole output is
# and how it ended.
step_failed() {
    echo " failed"
    echo "    its output is in $1; the last lines:"
    tail -n 15 "$1" | sed 's/^/    | /'
}

# The installer names the missing packages on its first line, before apt
# starts; apt's own output (minutes of it on a new machine) goes to the log
# only.
install_packages() {
    local log=$DEMO_OUT/packages.log status
    bash scripts/install-deps.sh 2>&1 | tee "$log" | announce_install "$log"
    status=${PIPESTATUS[0]}
    if [ "$status" -ne 0 ]; then
        [ -s "$log" ] || printf '\n==> Installing the missing packages ...'
        step_failed "$log"
    elif [ -s "$log" ]; then
        echo " done"
    else
        rm -f "$log" # nothing was missing
    fi
    return "$status"
}

announce_install() {
    local log=$1 line names
    IFS= read -r line || return 0
    case $line in
    "installing: "*)
        read -r -a names <<<"${line#installing: }"
        printf '\n==> Installing %d missing package%s, first run only (apt'"'"'s output: %s) ...' \
            "${#names[@]}" "$( ((${#names[@]} == 1)) || echo s)" "$log"
        ;;
    *) printf '\n==> Installing the missing packages (output: %s) ...' "$log" ;;
    esac
    cat >/dev/null
}

build_if_missing() {
    local dir=${VARO_BIN_DIR:-$project/build/demo} log=$DEMO_OUT/build.log
    if [ ! -x "$dir/watchdog/varomgrmon" ] || [ ! -x "$dir/jobrunner/varotasks" ] ||
        [ ! -x "$dir/sandbox/varomgr" ] || [ ! -e "$dir/sandbox/libsleepfix.so" ]; then
        printf '\n==> Building the programs into %s, first run only (output: %s) ...' "$dir" "$log"
        if cmake -S "$project" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARO_BUILD_TESTS=OFF \
            >"$log" 2>&1 && cmake --build "$dir" -j"$(nproc)" >>"$log" 2>&1; then
            echo " done"
        else
            step_failed "$log"
            return 1
        fi
    fi
    VARO_BIN_DIR=$(cd "$dir" && pwd)
    export VARO_BIN_DIR
}

can_isolate() {
    [ "$(id -u)" -eq 0 ] &&
        unshare --mount --pid --net --fork --mount-proc --propagation private true 2>/dev/null
}

# The metrics files the programs wrote for a node exporter, their samples
# without the HELP and TYPE lines.
show_metrics() {
    local file
    for file in "$VARO_METRICS_DIR"/varomgrmon.prom "$VARO_METRICS_DIR"/varotasks.prom; do
        [ -f "$file" ] || continue
        say "The metrics file $file, as last written (its samples):"
        grep -v '^#' "$file" | sed 's/^/    /'
    done
}

DEMO_OUT=${DEMO_OUT:-$(mktemp -d /tmp/varo-demo.XXXXXX)}
mkdir -p "$DEMO_OUT"
export DEMO_OUT
# Both programs write their metrics files into this folder, which must exist.
VARO_METRICS_DIR=$DEMO_OUT/metrics
mkdir -p "$VARO_METRICS_DIR"
export VARO_METRICS_DIR
trap 'say "Interrupted: everything the demo started has been stopped."; say "Logs and records so far: $DEMO_OUT"; exit 130' INT TERM

if [ "$(id -u)" -eq 0 ]; then
    install_packages || exit 1
fi
build_if_missing || exit 1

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
show_metrics
say "Logs and records are in $DEMO_OUT"
ls -1 "$DEMO_OUT" | sed 's/^/    /'
exit $status
