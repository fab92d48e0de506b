#!/bin/bash
# The alert rules and the metrics texts, as Prometheus's own tool reads them:
#   - promtool check rules on the shipped rules file;
#   - promtool test rules on its unit tests (varo-health.test.yml beside this
#     script): every alert fires on its story at its time with its texts, and
#     stays quiet on what a healthy appliance does;
#   - promtool check metrics on both programs' metrics texts, written by the
#     given sample writer (tests/alerts/metrics_samples.cpp) from the
#     programs' own code: any finding (a counter without _total, a family
#     without help, a unit that is not a base unit) fails.
# Usage: check_rules.sh [SAMPLE_WRITER...]
#   SAMPLE_WRITER  the built metrics_samples program, after its emulator if
#                  it needs one; without it the metrics texts are not checked.
# Exit status 77 (a skip for ctest) when promtool is not installed, unless
# VARO_REQUIRE_PROMTOOL=1 (the test command's own stage) makes that a failure.
set -u
here=$(cd "$(dirname "$0")" && pwd)
rules=$here/../../dist/prometheus/varo-health.rules.yml
tests=$here/varo-health.test.yml
if ! command -v promtool >/dev/null; then
    echo "promtool is not installed (Debian package prometheus)" >&2
    [ "${VARO_REQUIRE_PROMTOOL:-0}" = 1 ] && exit 1
    exit 77
fi
status=0
problem() {
    echo "FAIL: $*" >&2
    status=1
}

promtool check rules "$rules" || problem "promtool check rules refused $rules"
# The tests name the rules file relative to their own folder.
(cd "$here" && promtool test rules "$tests") || problem "promtool test rules failed"

if [ $# -gt 0 ]; then
    samples=$(mktemp -d)
    trap 'rm -rf "$samples"' EXIT
    if ! "$@" "$samples"; then
        problem "the sample writer failed: $*"
    else
        for file in "$samples"/*.prom; do
            # promtool prints its findings and ends with status 3 on any.
            findings=$(promtool check metrics <"$file" 2>&1)
            code=$?
            if [ $code -ne 0 ] || [ -n "$findings" ]; then
                problem "promtool check metrics on ${file##*/} (status $code):"
                printf '%s\n' "$findings" | sed 's/^/    /' >&2
            else
                echo "promtool check metrics: ${file##*/}: $(grep -c '^# TYPE ' "$file") families, no finding"
            fi
        done
    fi
fi
[ $status -eq 0 ] && echo "alert rules and metrics texts: all checks passed"
exit $status
