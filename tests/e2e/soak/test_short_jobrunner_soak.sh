# shellcheck shell=bash
# The job runner soak in short: a simulated day of 24 hourly runs, each
# started at the top of its hour, and every hour's jobs recorded exactly once;
# each run's descriptors, children, zombies and peak memory stay within
# bounds and none of its processes is left; an hour whose slot jobs ran late
# on a busy machine is run again, slower, down to an eighth of the speed.
# The long run (a week): bench/run.sh BIN_DIR soak_jobrunner.sh.
# e2e: alone
source "$E2E_ROOT/soak/jobrunner_soak_body.sh" 24
