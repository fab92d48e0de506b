#!/bin/sh
# Usage: check_exports.sh PROGRAM SYMBOL...
# Passes when the program's own dynamic exports are exactly the given symbols.
# Symbols with a version (copies of a library's data) and the linker's own
# markers are not the program's and are left out.
set -eu
program=$1
shift
expected=$(printf '%s\n' "$@" | sort)
actual=$(nm -D --defined-only "$program" | awk '{ print $NF }' |
    grep -v '@' | grep -Ev '^(_edata|_end|__bss_start|_IO_stdin_used|_init|_fini)$' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported by $program:"
    echo "$actual"
    echo "expected:"
    echo "$expected"
    exit 1
fi
