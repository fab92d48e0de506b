#!/bin/bash
# No include circle among the programs' own files. Each file of the folders
# named is a part of its module (its path without the ending: foo.h and
# foo.cpp are one module), and each #include "..." that names a file of those
# folders (its own folder first, then the others in the order given) makes the
# including module depend on the included one. Two modules that depend on each
# other, at any distance, cannot be read, built or tested one before the
# other; tsort finds any such circle and names its modules.
#
#   tests/check_include_cycles.sh ROOT FOLDER...
#
# Exit status: 0 without a circle, 1 with one (its modules on standard error),
# 2 for wrong arguments.
set -u
[ $# -ge 2 ] || { echo "usage: $0 ROOT FOLDER..." >&2; exit 2; }
cd "$1" || exit 2
shift
folders=("$@")

# resolve FOLDER NAME: the module that #include "NAME" in FOLDER reads, or
# nothing when none of the folders holds it.
resolve() {
    local dir
    for dir in "$1" "${folders[@]}"; do
        if [ -f "$dir/$2" ]; then
            printf '%s\n' "$dir/${2%.*}"
            return
        fi
    done
}

# edges: "FROM TO" for every include between two different modules, and
# "FROM FROM" for each module, so that a module with no include is still a
# node.
edges() {
    local file dir module name target
    for dir in "${folders[@]}"; do
        for file in "$dir"/*.c "$dir"/*.h "$dir"/*.cpp; do
            [ -f "$file" ] || continue
            module=${file%.*}
            printf '%s %s\n' "$module" "$module"
            while IFS= read -r name; do
                target=$(resolve "$dir" "$name")
                [ -n "$target" ] && [ "$target" != "$module" ] &&
                    printf '%s %s\n' "$module" "$target"
            done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
        done
    done
}

if ! report=$(edges | tsort 2>&1 >/dev/null) || [ -n "$report" ]; then
    echo "include circle among these modules:" >&2
    printf '%s\n' "$report" >&2
    exit 1
fi
exit 0
