# shellcheck shell=bash
# Scheduling priority for the soaks (sourced).
#
# A soak on an accelerated clock gives each step a fixed real-time budget: at
# 600 times real speed a job runner slot lasts half a second. On a machine
# busy with other work, jobs that wait long for the CPU run past their slot,
# and the schedule then skips slots as it is meant to. The soaks therefore
# run ahead of the other work: where the kernel schedules sessions as groups
# (autogroup), the group of the session gets nice -10; otherwise the process
# itself does, and what it starts afterwards inherits that.

# soak_ahead PID: the session of PID (or PID alone) runs ahead of other work.
soak_ahead() {
    if [ "$(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null)" = 1 ] &&
        echo -10 2>/dev/null >"/proc/$1/autogroup"; then
        return 0
    fi
    renice -n -10 -p "$1" >/dev/null 2>&1 || true
}
