# shellcheck shell=bash
# The footprint of a program beside a bare sleep, by kind of mapping: what
# the footprint scenario checks and the figures scripts print (sourced inside
# the sandbox, or on a system by itself).

[ -z "${_VARO_LIB_FOOTPRINT:-}" ] || return 0
_VARO_LIB_FOOTPRINT=1

# sleeping PID: PID is blocked in a sleep (nanosleep or clock_nanosleep). The
# kernel numbers a system call as the process's architecture does: an i386
# program on an i386 kernel (or a 64-bit one) sleeps in 162, 267 or, with
# 64-bit time, 407; an x86-64 one (qemu running an i386 program among them)
# in 35 or 230. The ELF machine of the program (3 for i386) tells which.
sleeping() {
    local call machine
    call=$(cut -d' ' -f1 "/proc/$1/syscall" 2>/dev/null)
    machine=$(od -An -tu2 -j18 -N2 "/proc/$1/exe" 2>/dev/null | tr -d ' ')
    if [ "$machine" = 3 ]; then
        [ "$call" = 162 ] || [ "$call" = 267 ] || [ "$call" = 407 ]
    else
        [ "$call" = 35 ] || [ "$call" = 230 ]
    fi
}

# mapping_sizes PID: "kind Pss private clean" a line, in KiB, for each kind of
# mapping of PID that has resident pages: program (its own executable),
# common (the product's common library), libc, loader, heap, stack,
# anonymous, vdso (with vvar), or the file's name for anything else.
# Private is Private_Clean plus Private_Dirty: the pages no other process
# maps, what the process alone costs. A file mapped by this process only
# (the program's own, mostly) counts as private whole; clean is the part of
# private that is the file's own pages (Private_Clean).
mapping_sizes() {
    local exe
    exe=$(readlink "/proc/$1/exe")
    awk -v exe="$exe" '
        /^[0-9a-f]+-[0-9a-f]+ / {
            name = $6
            if (name == exe || name == exe " (deleted)") kind = "program"
            else if (name ~ /libvarocommon/) kind = "common"
            else if (name ~ /\/libc[.-]/) kind = "libc"
            else if (name ~ /\/ld-linux/) kind = "loader"
            else if (name == "[heap]") kind = "heap"
            else if (name == "[stack]") kind = "stack"
            else if (name == "") kind = "anonymous"
            else if (name == "[vdso]" || name == "[vvar]" || name == "[vsyscall]") kind = "vdso"
            else { kind = name; sub(/.*\//, "", kind) }
        }
        /^Pss:/ { pss[kind] += $2 }
        /^Private_(Clean|Dirty):/ { private[kind] += $2 }
        /^Private_Clean:/ { clean[kind] += $2 }
        END {
            for (kind in pss)
                if (pss[kind] > 0 || private[kind] > 0)
                    print kind, pss[kind], private[kind], clean[kind] + 0
        }
        ' "/proc/$1/smaps"
}

# beside_sleep NAME PID SLEEP_PID: the footprint of PID (the program NAME)
# and of SLEEP_PID (a bare sleep, started the same way) side by side, by
# kind of mapping, then their totals and the ratio of the private memories:
# the sleep is the smallest program linked against the same C library, so
# what PID has beyond it is the program's own cost.
beside_sleep() {
    local name=$1
    {
        mapping_sizes "$2" | sed 's/^/p /'
        mapping_sizes "$3" | sed 's/^/s /'
    } | awk -v name="$name" '
        { kinds[$2] = 1; pss[$1, $2] = $3; private[$1, $2] = $4; clean[$1, $2] = $5
          total_pss[$1] += $3; total_private[$1] += $4 }
        END {
            order = "program common libc loader heap stack anonymous vdso"
            n = split(order, listed, " ")
            printf "    %-12s %16s %16s  (KiB)\n", "", name, "sleep"
            printf "    %-12s %8s %7s %8s %7s\n", "mapping", "Pss", "private", "Pss", "private"
            for (i = 1; i <= n; i++) { row(listed[i]); delete kinds[listed[i]] }
            for (kind in kinds) row(kind)
            printf "    %-12s %8d %7d %8d %7d\n", "total", total_pss["p"], total_private["p"],
                total_pss["s"], total_private["s"]
            printf "  %s: Pss %d KiB, private %d KiB, %.2f times the sleep beside it (private %d KiB)\n",
                name, total_pss["p"], total_private["p"],
                (total_private["s"] > 0 ? total_private["p"] / total_private["s"] : 0), total_private["s"]
            own["p"] = total_private["p"] - clean["p", "libc"] - clean["p", "loader"]
            own["s"] = total_private["s"] - clean["s", "libc"] - clean["s", "loader"]
            printf "  %s: less the code pages of the C library and loader that no other process mapped, %d KiB, %.2f times the sleep (%d KiB)\n",
                name, own["p"], (own["s"] > 0 ? own["p"] / own["s"] : 0), own["s"]
        }
        function row(kind) {
            if (!((("p" SUBSEP kind) in pss) || (("s" SUBSEP kind) in pss))) return
            printf "    %-12s %8d %7d %8d %7d\n", kind, pss["p", kind], private["p", kind],
                pss["s", kind], private["s", kind]
        }'
}

# own_private PID: PID's private memory in KiB, the clean pages of the C
# library and the loader aside: their code is private only while no other
# process runs the same functions, which depends on what else the machine
# runs (on a system with the product's processes, hardly any of it is).
own_private() {
    mapping_sizes "$1" | awk '{ n += $3; if ($1 == "libc" || $1 == "loader") n -= $4 }
        END { print n + 0 }'
}

# private_ratio_percent PID SLEEP_PID: own_private of PID in percent of
# SLEEP_PID's, rounded down.
private_ratio_percent() {
    local own sleep_own
    own=$(own_private "$1")
    sleep_own=$(own_private "$2")
    [ "$sleep_own" -gt 0 ] && echo $((own * 100 / sleep_own))
}

# own_sleep_copy PATH: a copy of the system's sleep at PATH, whose pages no
# other process maps (the page cache keeps a file's own pages), as no other
# process maps a program's: a sleep beside it run from the shared /bin/sleep
# would count its own code as shared with every other sleep on the machine
# (the waits of every scenario run some), and look smaller than it is.
own_sleep_copy() {
    cp "$(command -v sleep)" "$1" && chmod 755 "$1"
}

# same_machine FILE FILE: both executables are for the same ELF machine (an
# i386 program beside the system's own sleep is not, where the system is
# amd64: their C libraries differ, and so would the comparison).
same_machine() {
    [ "$(od -An -tu2 -j18 -N2 "$1")" = "$(od -An -tu2 -j18 -N2 "$2")" ]
}
