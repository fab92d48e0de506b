// varotasks: launches this hour's maintenance jobs and ends with the hour.
// Started from the host's scheduler; takes no arguments.
#include "run_setup.h"
#include "varotasks.h"

int main() {
    jobrunner::reset_inherited_signal_state();
    jobrunner::RealProcessControl control;
    return jobrunner::run_varotasks(control, jobrunner::run_maintenance_schedule);
}
