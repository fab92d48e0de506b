#!/bin/bash
# Every alert of the shipped rules is explained where an operator looks:
# the manual pages' ALERTS sections and the README's table of alerts; and
# nothing there names an alert the rules do not have.
# Usage: check_alerts_documented.sh SOURCE_DIR
set -eu
root=$1
rules=$root/dist/prometheus/varo-health.rules.yml
status=0
shipped=$(sed -n 's/^ *- alert: *\([A-Za-z]*\).*/\1/p' "$rules" | sort -u)
[ -n "$shipped" ] || { echo "no alert found in $rules" >&2; exit 1; }
for place in docs/varomgrmon.8 docs/varotasks.8 README.md; do
    text=$(cat "$root/$place")
    named=$(grep -o 'Varo[A-Z][A-Za-z]*' <<<"$text" | sort -u)
    for alert in $(comm -13 <(echo "$shipped") <(echo "$named")); do
        echo "$place names $alert, which the rules do not have" >&2
        status=1
    done
done
pages=$(cat "$root/docs/varomgrmon.8" "$root/docs/varotasks.8")
for alert in $shipped; do
    grep -q "$alert" <<<"$pages" || { echo "no manual page explains $alert" >&2; status=1; }
    grep -q "$alert" "$root/README.md" || { echo "the README's table lacks $alert" >&2; status=1; }
done
exit $status
