# shellcheck shell=bash
# Soak of the watchdog, the long run: the end-to-end soak (what it does and
# checks: tests/e2e/soak/watchdog_soak_body.sh) through PASSES passes, 10000
# unless given.
# Run: bench/run.sh BIN_DIR soak_watchdog.sh [PASSES]
source "$E2E_ROOT/soak/watchdog_soak_body.sh" "$@"
