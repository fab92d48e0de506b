#!/bin/bash
# Usage: check_terminate_message.sh [EMULATOR...] PROBE
# Passes when the probe (built and linked as the programs are, without
# exceptions) says on standard error what the C++ library's error stands for,
# as the library's terminate handler would say of the exception it raised,
# and is ended by SIGABRT, for each way in.
# A 32-bit probe on a kernel that cannot run it runs under the emulator given
# first (qemu's user mode), which adds a line of its own after the probe's.
set -u
probe=("$@")
status=0
# check HOW EXPECTED: the first lines of the probe's standard error, and its
# status, for HOW.
check() {
    local lines actual code
    lines=$(printf '%s\n' "$2" | wc -l)
    actual=$("${probe[@]}" "$1" 2>&1 >/dev/null)
    code=$?
    actual=$(printf '%s\n' "$actual" | head -n "$lines")
    if [ "$actual" != "$2" ] || [ "$code" -ne 134 ]; then
        printf '%s: expected status 134 and\n%s\ngot status %s and\n%s\n' "$1" "$2" "$code" "$actual"
        status=1
    fi
}
check bad_alloc "terminate called after throwing an instance of 'St9bad_alloc'
  what():  std::bad_alloc"
check length_error "terminate called after throwing an instance of 'St12length_error'
  what():  basic_string::_M_create"
check out_of_range "terminate called after throwing an instance of 'St12out_of_range'
  what():  basic_string::at: __n (which is 12) >= this->size() (which is 3)"
check bad_function_call "terminate called after throwing an instance of 'St17bad_function_call'
  what():  bad_function_call"
check pure_virtual "pure virtual method called
terminate called without an active exception"
check none "terminate called without an active exception"

# A standard error that nobody reads and that is full: the message waits no
# longer than its alarm (2 s), which ends the probe (SIGALRM, status 142),
# also when its starter left SIGALRM ignored or blocked (env sets that up
# right before the probe, or its emulator, starts).
# check_full_stderr NAME ENV_OPTION...: one way the probe is started.
check_full_stderr() {
    local name=$1 scratch code
    shift
    scratch=$(mktemp -d)
    mkfifo "$scratch/stderr"
    exec 3<>"$scratch/stderr"
    # Filled until a write would wait (64 KiB on Linux).
    dd if=/dev/zero of="$scratch/stderr" bs=4096 count=64 oflag=nonblock 2>/dev/null
    timeout 20 env "$@" "${probe[@]}" bad_alloc 2>&3
    code=$?
    exec 3>&-
    rm -rf "$scratch"
    if [ "$code" -ne 142 ]; then
        echo "full standard error, $name: expected status 142 (the alarm), got $code"
        status=1
    fi
}
check_full_stderr "SIGALRM as this script has it"
check_full_stderr "SIGALRM ignored" --ignore-signal=ALRM
check_full_stderr "SIGALRM blocked" --block-signal=ALRM
exit $status
