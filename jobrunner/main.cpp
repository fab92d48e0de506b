// varotasks: launches this hour's maintenance jobs and ends with the hour.
// Started from the host's scheduler; takes no arguments.
#include "signal_reset.h"
#include "varotasks.h"

int main() {
    // Before anything else, so that no inherited signal state reaches the
    // jobs this run starts and waits for.
    varo_reset_inherited_signals();
    jobrunner::RealProcessControl control;
    // The run's start, older run, slots, jobs and end, in the system log and
    // the metrics file.
    jobrunner::SystemReportSink sink;
    jobrunner::RunReport report(sink);
    const jobrunner::Schedule schedule = [&report](const std::string& root,
                                                   const jobrunner::RunSettings& settings,
                                                   const jobrunner::RunTime& time) {
        jobrunner::run_reported_schedule(root, settings, time, report);
    };
    return jobrunner::run_varotasks(control, schedule, report);
}
