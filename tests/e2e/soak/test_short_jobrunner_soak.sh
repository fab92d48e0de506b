# The job runner soak in short: a simulated day of 24 hourly runs, each
# started at the top of its hour, and every hour's jobs recorded exactly once.
# The long run (a week): bench/run.sh BIN_DIR soak_jobrunner.sh.
source "$PROJECT_ROOT/bench/soak_jobrunner.sh" 24
