#!/bin/sh
# Usage: check_no_exception_runtime.sh PROGRAM
# Fails (and with it the build) when PROGRAM carries any of the C++ exception
# runtime: the unwinder, a personality routine, the exception allocator or
# catching, or the tables they read (.eh_frame, its index, exception tables).
# The programs are built without exceptions and end on every error the C++
# library meets (common/terminate_message.cpp); a piece of the library that
# raises exceptions, linked in by some new use of it, would bring all of it
# back.
set -u
program=$1
status=0
symbols=$(nm "$program" 2>/dev/null | awk '{ print $NF }' |
    grep -E '^(_Unwind_|__gxx_personality|__gcc_personality|__cxa_(throw|rethrow|allocate_exception|begin_catch|end_catch|call_unexpected|current_exception_type|get_exception_ptr)$|__register_frame|_ZNSt9exception)' |
    sort -u)
if [ -n "$symbols" ]; then
    echo "$program carries the C++ exception runtime:" $symbols >&2
    status=1
fi
sections=$(readelf -SW "$program" | sed -n 's/^ *\[ *[0-9]*\] \(\.eh_frame[^ ]*\|\.gcc_except_table[^ ]*\) .*/\1/p' | sort -u)
if [ -n "$sections" ]; then
    echo "$program has the sections" $sections >&2
    status=1
fi
if readelf -lW "$program" | grep -q 'GNU_EH_FRAME'; then
    echo "$program has an exception frame header segment (GNU_EH_FRAME)" >&2
    status=1
fi
exit $status
