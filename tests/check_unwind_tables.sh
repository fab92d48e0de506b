#!/bin/sh
# Usage: check_unwind_tables.sh LIBRARY FUNCTION...
# Passes when the unwind tables of LIBRARY (its .eh_frame) describe each of
# the exported functions named: a process that loads the library can then
# unwind through its frames (a thread cancelled in one of its reads, a
# backtrace). Prints the size of the library's .eh_frame.
set -eu
library=$1
shift
if [ ! -f "$library" ] || [ ! -r "$library" ]; then
    echo "$library: no such file, or not readable"
    exit 1
fi
size=$(readelf -SW "$library" |
    sed -n 's/^ *\[ *[0-9]*\] \.eh_frame  *[A-Z]*  *[0-9a-f]*  *[0-9a-f]*  *\([0-9a-f]*\) .*/\1/p')
echo "$library: .eh_frame of $((0x${size:-0})) bytes"
# Each frame description's range of code in .eh_frame, as two hexadecimal
# addresses; those of .debug_frame (the debugger's, written with -g even
# without unwind tables, and stripped from the package) do not count.
ranges=$(readelf --debug-dump=frames "$library" |
    sed -n '/^Contents of the \.eh_frame section:$/,/^Contents of the /{
        s/.* FDE .*pc=\([0-9a-f]*\)\.\.\([0-9a-f]*\)$/\1 \2/p
    }')
exports=$(nm -D --defined-only "$library")
status=0
for function in "$@"; do
    address=$(printf '%s\n' "$exports" | awk -v name="$function" '$3 == name { print $1 }')
    if [ -z "$address" ]; then
        echo "$function: not defined by $library"
        status=1
        continue
    fi
    described=no
    while read -r low high; do
        [ -n "$low" ] || continue
        if [ $((0x$low)) -le $((0x$address)) ] && [ $((0x$address)) -lt $((0x$high)) ]; then
            described=yes
        fi
    done <<RANGES
$ranges
RANGES
    if [ "$described" = no ]; then
        echo "$function (at 0x$address): no unwind table in $library"
        status=1
    fi
done
exit $status
