#!/bin/bash
# "cmake --install BUILD --prefix DIR" lays out both programs, the common
# library and the manual pages, and the installed watchdog finds the library
# from where it was installed. Usage: check_install.sh BUILD_DIR
set -u
build=${1:?usage: check_install.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
status=0
cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
for file in bin/varomgrmon bin/varotasks lib/libvarocommon.so \
    share/man/man8/varomgrmon.8 share/man/man8/varotasks.8; do
    [ -e "$prefix/$file" ] || { echo "missing: $file" >&2; status=1; }
done
runpath=$(readelf -d "$prefix/bin/varomgrmon" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
library_dir=${runpath//\$ORIGIN/$prefix/bin}
[ -e "$library_dir/libvarocommon.so" ] ||
    { echo "the installed watchdog's run path [$runpath] does not lead to the library" >&2; status=1; }
exit $status
