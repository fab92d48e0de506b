# shellcheck shell=bash
# Fault row "special files", the job runner's inputs: varo.ini, its pid file,
# a delayed task's last-run file and the day's log (see special_files.sh).
source "$E2E_ROOT/faults/special_files.sh"

normal_row_first runner-varo.ini-normal runner_row runner-varo.ini-normal varo.ini normal
for input in varo.ini pid-file last-run day-log; do
    for kind in $SPECIAL_KINDS; do
        faults_case "runner-$input-$kind" runner_row "runner-$input-$kind" "$input" "$kind"
    done
done
faults_finish
