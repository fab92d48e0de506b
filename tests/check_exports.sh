#!/bin/sh
# Usage: check_exports.sh PROGRAM SYMBOL...
# Passes when the program's (or library's) own dynamic exports are exactly the
# given symbols.
# Symbols with a version (copies of a library's data), the linker's own
# markers and those of a sanitizer runtime are not the program's: left out.
set -eu
program=$1
shift
expected=$(printf '%s\n' "$@" | sort)
actual=$(nm -D --defined-only "$program" | awk '{ print $NF }' |
    grep -v '@' | grep -Ev '^(_edata|_end|__bss_start|_IO_stdin_used|_init|_fini)$' |
    grep -Ev '^__(asan|ubsan|lsan|sanitizer)_' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported by $program:"
    echo "$actual"
    echo "expected:"
    echo "$expected"
    exit 1
fi
