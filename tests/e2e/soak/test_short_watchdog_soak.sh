# shellcheck shell=bash
# The watchdog soak in short: three cycles of its pattern (300 passes) with
# database outages, a quarantine peer cut off and restored, and killed
# managers; memory (sampled every 25 passes, its slope fitted),
# descriptors, children and zombies stay flat, every
# killed manager runs again at the next pass, and the recovery actions are
# as many as the loop's rules give for the pattern. The long run:
# bench/run.sh BIN_DIR soak_watchdog.sh.
# e2e: alone
source "$E2E_ROOT/soak/watchdog_soak_body.sh" 300
