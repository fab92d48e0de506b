// varotasks: launches this hour's maintenance jobs and ends with the hour.
// Started from the host's scheduler; takes no arguments.
#include "signal_reset.h"
#include "varotasks.h"

int main() {
    // Before anything else, so that no inherited signal state reaches the
    // jobs this run starts and waits for.
    varo_reset_inherited_signals();
    jobrunner::RealProcessControl control;
    return jobrunner::run_varotasks(control, jobrunner::run_maintenance_schedule);
}
