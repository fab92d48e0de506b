# shellcheck shell=bash
# Fault row "special files", the watchdog's inputs: odbc.ini and main.cf
# together, then the manager's pid file (see special_files.sh).
source "$E2E_ROOT/faults/special_files.sh"

normal_row_first watchdog-settings-normal settings_row watchdog-settings-normal normal
for kind in $SPECIAL_KINDS; do
    faults_case "watchdog-settings-$kind" settings_row "watchdog-settings-$kind" "$kind"
done
for kind in $SPECIAL_KINDS; do
    faults_case "watchdog-manager-pid-file-$kind" manager_pid_row "watchdog-manager-pid-file-$kind" "$kind"
done
faults_finish
