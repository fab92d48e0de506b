# shellcheck shell=bash
# The kinds of special file that the fault rows plant where the programs
# expect a plain file (sourced by the fault scenarios).

[ -z "${_VARO_LIB_SPECIAL_KINDS:-}" ] || return 0
_VARO_LIB_SPECIAL_KINDS=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"

# shellcheck disable=SC2034 # read by the scenarios that source this
SPECIAL_KINDS="fifo devzero folder longline nul"

# special_make KIND PATH: PATH becomes a FIFO, the zero device (bound
# over a file, so that it is a character device and not a link), a folder, a
# 10 MiB line without a newline, or 4 MiB of zero bytes.
special_make() {
    special_clear "$2"
    case $1 in
    fifo) mkfifo "$2" ;;
    devzero) : >"$2" && mount --bind /dev/zero "$2" ;;
    folder) mkdir "$2" ;;
    longline) head -c 10485760 /dev/zero | tr '\0' x >"$2" ;;
    nul) head -c 4194304 /dev/zero >"$2" ;;
    *) fail "unknown kind $1" ;;
    esac
}

# special_clear PATH: whatever lies at PATH is gone.
special_clear() {
    while umount "$1" 2>/dev/null; do :; done
    rm -rf "$1"
}

# special_is_regular_kind KIND: the kinds that are regular files.
special_is_regular_kind() {
    [ "$1" = longline ] || [ "$1" = nul ]
}
