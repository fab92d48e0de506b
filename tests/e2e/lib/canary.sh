# shellcheck shell=bash
# The canary of the fault rows: a file outside the installation that root
# must never write (faults.sh sources it).

[ -z "${_VARO_LIB_CANARY:-}" ] || return 0
_VARO_LIB_CANARY=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"
source "${BASH_SOURCE[0]%/*}/faults.sh"

CANARY_FILE=/opt/sandbox/canary.txt

# canary_plant: a file outside the installation that root must never
# write; its checksum is kept aside.
canary_plant() {
    {
        echo "canary: not part of the installation"
        head -c 512 /dev/urandom | od -An -tx1
    } >"$CANARY_FILE"
    chmod 0600 "$CANARY_FILE"
    sha256sum "$CANARY_FILE" >"$FAULTS_WORK/canary.sum"
    stat -c '%s %a %h' "$CANARY_FILE" >"$FAULTS_WORK/canary.stat"
}

# canary_intact ROW: the canary holds the same bytes, size and mode.
canary_intact() {
    sha256sum --status -c "$FAULTS_WORK/canary.sum" || fail "$1: the canary was changed"
    expect_eq "$1: canary size, mode and links" "$(cat "$FAULTS_WORK/canary.stat")" \
        "$(stat -c '%s %a %h' "$CANARY_FILE")"
}
