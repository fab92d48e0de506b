# shellcheck shell=bash
# Soak of the job runner, the long run: the end-to-end soak (what it does and
# checks: tests/e2e/soak/jobrunner_soak_body.sh) through HOURS hourly runs, 168 (a
# week) unless given.
# Run: bench/run.sh BIN_DIR soak_jobrunner.sh [HOURS]
source "$E2E_ROOT/soak/jobrunner_soak_body.sh" "$@"
