# The canary of the fault rows: a file outside the installation that root
# must never write (sourced by faults.sh).

FAULTS_CANARY=/opt/sandbox/canary.txt

# faults_canary_plant: a file outside the installation that root must never
# write; its checksum is kept aside.
faults_canary_plant() {
    {
        echo "canary: not part of the installation"
        head -c 512 /dev/urandom | od -An -tx1
    } >"$FAULTS_CANARY"
    chmod 0600 "$FAULTS_CANARY"
    sha256sum "$FAULTS_CANARY" >"$FAULTS_WORK/canary.sum"
    stat -c '%s %a %h' "$FAULTS_CANARY" >"$FAULTS_WORK/canary.stat"
}

# faults_canary_intact ROW: the canary holds the same bytes, size and mode.
faults_canary_intact() {
    sha256sum --status -c "$FAULTS_WORK/canary.sum" || fail "$1: the canary was changed"
    expect_eq "$1: canary size, mode and links" "$(cat "$FAULTS_WORK/canary.stat")" \
        "$(stat -c '%s %a %h' "$FAULTS_CANARY")"
}
