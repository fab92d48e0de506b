#!/bin/bash
# Each manual page renders with man -l, without a warning from groff.
set -eu
status=0
for page in "$@"; do
    warnings=$(groff -t -ww -man -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        printf '%s: %s\n' "$page" "$warnings" >&2
        status=1
    fi
    name=$(basename "$page" .8)
    if ! MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME"; then
        printf '%s: man -l does not render a NAME section\n' "$page" >&2
        status=1
    fi
    if ! MANWIDTH=80 man -l "$page" 2>/dev/null | grep -qi "^ *$name "; then
        printf '%s: rendered page does not name %s\n' "$page" "$name" >&2
        status=1
    fi
done
exit $status
