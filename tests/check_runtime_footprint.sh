#!/bin/sh
# Usage: check_no_cxx_runtime.sh BINARY...
# Passes when none of the binaries needs the shared C++ runtime (libstdc++ or
# libgcc_s) at run time: each would otherwise map a private copy of it.
set -eu
status=0
for binary in "$@"; do
    needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if printf '%s\n' "$needed" | grep -Eq '^(libstdc\+\+|libgcc_s)\.'; then
        echo "$binary needs:"
        echo "$needed"
        status=1
    fi
done
exit $status
