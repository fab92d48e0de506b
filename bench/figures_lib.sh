# shellcheck shell=bash
# Measuring helpers shared by the figures scripts (sourced inside the sandbox).
# The footprint beside a bare sleep comes from the end-to-end scenarios' own
# helpers (tests/e2e/lib/footprint.sh), which the footprint scenario checks.
source "${BASH_SOURCE[0]%/*}/../tests/e2e/lib/footprint.sh"

# memory_figures PID: resident memory (VmRSS) and proportional set size (Pss,
# pages shared with other processes counted in part) of PID, from
# /proc/PID/status and /proc/PID/smaps_rollup; then what of it the shared C++
# runtime's mappings (libstdc++, libgcc_s) take, if the process has them. Pss
# depends on what else runs: on a build host many processes share the C++
# runtime's pages, on the appliance hardly any.
memory_figures() {
    if [ -n "${VARO_GUEST_BASE:-}" ]; then
        guest_memory_figures "$1"
        return
    fi
    local rss pss anon file
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
    read -r pss anon file < <(awk '/^Pss:/ {p = $2} /^Pss_Anon:/ {a = $2}
        /^Pss_File:/ {f = $2} END {print p, a, f}' "/proc/$1/smaps_rollup")
    echo -n "VmRSS $rss KiB, Pss $pss KiB (anonymous $anon KiB, file-backed $file KiB)"
    awk '/^[0-9a-f]+-[0-9a-f]+ / {runtime = $6 ~ /\/lib(stdc\+\+|gcc_s)\.so/}
        runtime && /^Rss:/ {r += $2} runtime && /^Pss:/ {p += $2}
        END {if (r > 0) printf ", of which the shared C++ runtime VmRSS %d KiB, Pss %d KiB", r, p}
        ' "/proc/$1/smaps"
    echo
}

# pss_by_mapping PID: where the proportional set size goes, one line a mapped
# object (the program, each library, the heap, the stack, anonymous mappings),
# largest first: its Pss in KiB, and of that the anonymous pages (the
# process's own copies: relocated and written data, heap, stack) and the file
# pages (code and constants from the page cache, which the kernel maps in
# whole blocks around each page touched). Objects with no resident page are
# left out.
pss_by_mapping() {
    awk '/^[0-9a-f]+-[0-9a-f]+ / {
            name = $6 == "" ? "[anonymous]" : $6
            sub(/.*\//, "", name)
        }
        /^Pss:/ { pss[name] += $2 }
        /^Anonymous:/ { anon[name] += $2 }
        END {
            for (name in pss)
                if (pss[name] > 0)
                    printf "%6d KiB Pss %6d anonymous %6d file  %s\n",
                        pss[name], anon[name], pss[name] - anon[name], name
        }' "/proc/$1/smaps" | sort -rn
}

# cpu_ticks PID: "own all" in clock ticks: the process's user and system time
# (utime + stime), and that plus its waited-for children's (cutime + cstime),
# fields 14 to 17 of /proc/PID/stat. The name field may hold blanks, so the
# count starts after its closing parenthesis.
cpu_ticks() {
    sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13, $12 + $13 + $14 + $15}'
}

# ms_per_minute TICKS SECONDS: CPU milliseconds per minute of real time.
ms_per_minute() {
    awk -v t="$1" -v s="$2" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%.0f", t * 1000 / hz * 60 / s }'
}

# guest_memory_figures PID: for a program run by a user-mode emulator (qemu)
# with its guest memory placed at VARO_GUEST_BASE (hex, "-B" of qemu): the
# resident, proportional and private sizes of the mappings in the guest's
# 4 GiB, i.e. the program's own code, libraries, data, heap and stack, without
# the emulator's. No other process here maps the guest's libraries, so its Pss
# counts them whole; the private part is what the program alone costs.
guest_memory_figures() {
    awk -v base="$VARO_GUEST_BASE" '
        function hex(text, i, n) {
            sub(/^0x/, "", text)
            n = 0
            for (i = 1; i <= length(text); i++)
                n = n * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
            return n
        }
        BEGIN { low = hex(base); high = low + 4 * 1024 * 1024 * 1024 }
        /^[0-9a-f]+-[0-9a-f]+ / {
            split($1, range, "-")
            guest = hex(range[1]) >= low && hex(range[2]) <= high
            file = guest && $6 != "" && $6 !~ /^\[/
        }
        guest && /^Rss:/ { rss += $2; if (file) file_rss += $2 }
        guest && /^Pss:/ { pss += $2 }
        guest && /^Private_(Clean|Dirty):/ { private += $2 }
        END {
            printf "guest VmRSS %d KiB (file-backed %d KiB), Pss %d KiB, private %d KiB\n",
                rss, file_rss, pss, private
        }' "/proc/$1/smaps"
}

