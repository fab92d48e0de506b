#!/bin/sh
# Usage: check_runtime_footprint.sh BINARY...
# Passes when none of the binaries needs the shared C++ runtime (libstdc++ or
# libgcc_s) at run time, each would otherwise map a private copy of it, and
# none sets up iostreams (their start-up builds the standard streams and the
# locale, whether used or not), and none carries the C++ library's name
# demangler (its default terminate handler's, replaced by the programs' own).
set -eu
status=0
for binary in "$@"; do
    needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if printf '%s\n' "$needed" | grep -Eq '^(libstdc\+\+|libgcc_s)\.'; then
        echo "$binary needs:"
        echo "$needed"
        status=1
    fi
    if nm "$binary" | grep -q '__cxa_demangle'; then
        echo "$binary carries the C++ library's name demangler"
        status=1
    fi
    if nm "$binary" | grep -q '_ZNSt8ios_base4Init'; then
        echo "$binary sets up iostreams"
        status=1
    fi
done
exit $status
