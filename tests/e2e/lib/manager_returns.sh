# shellcheck shell=bash
# The manager check of the fault rows: a manager killed with SIGKILL is
# started again by the watchdog within a few passes (faults.sh sources it;
# the watchdog is one that watchdog.sh started).

[ -z "${_VARO_LIB_MANAGER_RETURNS:-}" ] || return 0
_VARO_LIB_MANAGER_RETURNS=1
source "${BASH_SOURCE[0]%/*}/sandbox.sh"
source "${BASH_SOURCE[0]%/*}/faults.sh"
source "${BASH_SOURCE[0]%/*}/watchdog.sh"

# manager_returns NAME ROW [PASSES]: kills every manager with SIGKILL;
# the watchdog NAME must have started a new one within PASSES passes (3):
# counted in its own output, from the last pass that found a killed manager
# running to the first that finds the new one, so that neither the time this
# check takes nor output still buffered in the watchdog counts. Only passes
# that looked at the manager count: a pass whose probe went without a socket
# (under a descriptor limit, say) gives no verdict and checks nothing.
manager_returns() {
    local name=$1 row=$2 limit=${3:-3} out old passes new
    out=$(wd_out "$name")
    old=$(manager_pids | tr '\n' ' ')
    [ -n "$old" ] || fail "$row: no manager to kill"
    kill -KILL $old 2>/dev/null
    manager_returns_all_dead() {
        local p
        for p in $old; do process_running "$p" && return 1; done
        return 0
    }
    manager_returns_new_manager() {
        local p
        for p in $(manager_pids); do
            [[ " $old" == *" $p "* ]] || { echo "$p"; return 0; }
        done
        return 1
    }
    wait_until 10 manager_returns_all_dead || fail "$row: a manager survived SIGKILL"
    wait_until 60 manager_returns_new_manager >/dev/null || fail "$row: no manager after SIGKILL"
    new=$(manager_returns_new_manager)
    wait_until 60 grep -q "^varomgrmon: process\[$new\] is running\$" "$out" ||
        fail "$row: the new manager $new never found running"
    passes=$(awk -v old=" $old" -v new="$new" '
        match($0, /^varomgrmon: process\[[0-9]+\] is running$/) {
            p = substr($0, 21) + 0
            if (p == new) { print n + 0; exit }
            if (index(old, " " p " ")) n = 0
        }
        /^varomgrmon: process pid_file = / { n++ }' "$out")
    measured "$row" "manager_back_after_passes=$passes"
    if [ "${passes:-99}" -gt "$limit" ]; then
        tail -n 40 "$out" >&2
        fail "$row: manager back only after $passes passes"
    fi
}
