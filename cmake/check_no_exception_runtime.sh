#!/bin/sh
# Usage: check_no_exception_runtime.sh PROGRAM LINK_MAP
# Run after each program's link: fails (and with it the build) when PROGRAM
# carries any of the C++ exception runtime. The programs are built without
# exceptions and end on every error the C++ library meets
# (common/terminate_message.cpp); a piece of the library that raises
# exceptions, or one object built with them, brings the unwinder, a
# personality routine and the exception allocator back.
#
# It reads what the link used, not what is left of it:
# - LINK_MAP, the map GNU ld wrote for this link (-Map): no member of the
#   C++ library (libstdc++, libsupc++) or of the compiler's run-time library
#   (libgcc, libgcc_eh) that is the unwinder or the exception runtime may have
#   been taken in;
# - PROGRAM's symbols, as nm lists them from the unstripped link output
#   (defined and undefined): none of the unwinder, of a personality routine,
#   of throwing or catching, nor std::exception's. An nm that fails or lists
#   nothing (a stripped file) fails the check, as does a missing file.
# The output sections are not read: the link script (no_unwind_tables.ld)
# drops .eh_frame, its index and the exception tables before they could be
# seen, whatever was linked.
#
# What a regression looks like: the build stops right after a program's
# link with "PROGRAM: the link took in the exception runtime:
# libgcc_eh.a(unwind-dw2.o) ..." or "PROGRAM carries the C++ exception
# runtime's symbols: _Unwind_Resume __gcc_personality_v0 ...", or the link
# itself fails with "multiple definition of `std::terminate()'" (the
# library's eh_terminate.o came in beside ours). What to do: in the link map
# beside the program (PROGRAM.map), under "Archive member included to
# satisfy reference by file (symbol)", each member is followed by the file
# and the symbol that needed it; follow that chain back to our own object and
# remove the cause. A new use of a library function that throws (std::stoi,
# std::thread, std::regex, iostreams) gives way to one that reports failure
# by its return value; a throw helper that the library's headers call and
# that is not replaced yet is added to common/terminate_message.cpp; an
# object built with exceptions (a source given -fexceptions or left out of
# varo_program_code: a C file with __attribute__((cleanup)) compiled so
# needs the unwinder and C's personality routine) is built with
# varo_program_code; a std::string member taken from the library points at
# common/string_instances.cpp. Never quiet the check or let the runtime back
# in: the link script drops the unwind tables, so a throw that is linked in
# ends the program with "terminate called without an active exception"
# instead of its error. "no such file", "could not read", "no symbols" or
# "not a link map" mean a broken build step (the check reads the unstripped
# link output and its map), never a sound program.
set -eu
nm_tool=${NM:-nm}

fail() {
    echo "check_no_exception_runtime: $*" >&2
    exit 1
}

[ $# -eq 2 ] || fail "usage: check_no_exception_runtime.sh PROGRAM LINK_MAP"
program=$1
link_map=$2
for file in "$program" "$link_map"; do
    [ -e "$file" ] || fail "$file: no such file"
    [ -f "$file" ] || fail "$file: not a regular file"
    [ -r "$file" ] || fail "$file: cannot be read"
done

# The unwinder and the exception runtime, by member: libgcc's unwinders
# (DWARF, setjmp/longjmp, and C's personality routine, unwind-c.o), and
# libsupc++'s exception pieces, the library's throw helpers and its verbose
# terminate handler.
forbidden_members='^lib(gcc|gcc_eh)\.a\(unwind-[^)]*\.o\)$|^lib(stdc\+\+|supc\+\+)\.a\((eh_[^)]*|cxxabi_[^)]*|functexcept|vterminate)\.o\)$'
# The same by symbol.
forbidden_symbols='^(_Unwind_|__gxx_personality|__gcc_personality|__cxa_(throw|rethrow|allocate_exception|free_exception|begin_catch|end_catch|call_unexpected|current_exception_type|get_exception_ptr|init_primary_exception)$|__register_frame|__deregister_frame|_ZNSt9exception|_ZT[ISV]St9exception)'

# nm says itself why it could not read the file.
all_symbols=$("$nm_tool" "$program") || fail "$nm_tool could not read the symbols of $program"
[ -n "$all_symbols" ] ||
    fail "$nm_tool found no symbols in $program (stripped?): the check reads the unstripped link output"

# The map is GNU ld's, and of this link.
grep -q '^Linker script and memory map$' "$link_map" ||
    fail "$link_map is not a link map of GNU ld (-Map)"
mapped_output=$(sed -n 's/^OUTPUT(\(.*\) [^ ]*)$/\1/p' "$link_map")
[ "${mapped_output##*/}" = "${program##*/}" ] ||
    fail "$link_map is the map of '${mapped_output:-no output}', not of $program"

# The archive members taken in, as "libNAME.a(member.o)": the lines that
# start unindented in the map's first section, whose end is the first empty
# line after them (a member with a long name has the reason for it on the
# next line, indented). A link that took no member has no such section.
members=$(awk '
    /^Archive member included to satisfy reference by file \(symbol\)$/ { inside = 1; next }
    !inside { next }
    /^$/ { if (seen) exit; next }
    /^ / { next }
    /^[^ ]+\([^)]+\)/ {
        member = $1
        sub(/\).*/, ")", member)
        sub(/.*\//, "", member)
        print member
        seen = 1
        next
    }
    { exit }' "$link_map" | sort -u)

status=0
runtime_members=$(printf '%s\n' "$members" | grep -E "$forbidden_members" || true)
if [ -n "$runtime_members" ]; then
    echo "$program: the link took in the exception runtime: $(echo "$runtime_members" | tr '\n' ' ')" >&2
    echo "  (why: $link_map, \"Archive member included\")" >&2
    status=1
fi
runtime_symbols=$(printf '%s\n' "$all_symbols" | awk '{ print $NF }' | sed 's/@.*//' |
    grep -E "$forbidden_symbols" | sort -u || true)
if [ -n "$runtime_symbols" ]; then
    echo "$program carries the C++ exception runtime's symbols: $(echo "$runtime_symbols" | tr '\n' ' ')" >&2
    status=1
fi
exit $status
