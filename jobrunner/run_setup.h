// The frame of one job runner run: settings, the single-instance check on the
// pid file, and the steps around the maintenance schedule.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>

#include "run_outcome.h"
#include "run_settings.h"

namespace jobrunner {

// The process effects of the run's set-up, so that tests can drive the
// retry sequences without real signals or pauses.
class ProcessControl {
  public:
    virtual ~ProcessControl() = default;
    // Whether pid runs this very program (an earlier run of it).
    virtual bool is_job_runner(pid_t pid) = 0;
    // kill(2): 0 on success, else the negated errno (-ESRCH: no such process).
    virtual int send_signal(pid_t pid, int signal_number) = 0;
    virtual void sleep_seconds(unsigned seconds) = 0;
    // The current local time; false when it cannot be had.
    virtual bool local_time(struct tm* out) = 0;
};

class RealProcessControl : public ProcessControl {
  public:
    bool is_job_runner(pid_t pid) override;
    int send_signal(pid_t pid, int signal_number) override;
    void sleep_seconds(unsigned seconds) override;
    bool local_time(struct tm* out) override;
};

// True when a /proc/<pid>/exe link target names this program, also after
// the file was replaced ("... (deleted)").
bool exe_target_names_job_runner(const std::string& target);

// Makes way for this run: an earlier run still named in the pid file is sent
// SIGTERM, with up to 3 retries 10 seconds apart. A send that finds the
// process gone counts as done. `old_pid`, when given, receives the pid the
// file names (0: none).
OldRunResult stop_old_run(const std::string& pid_path, ProcessControl& control,
                          pid_t* old_pid = nullptr);

// Removes the pid file only while it still names own_pid: a newer run may
// have taken it over meanwhile. True when it was removed.
bool remove_own_pid_file(const std::string& pid_path, pid_t own_pid);

// What the set-up hands to the rest of the run.
struct RunPlan {
    std::string root;
    RunSettings settings;
    std::string pid_path;
    OlderRun older_run;
    RunEnd end = RunEnd::kUnderWay;  // set when the set-up ends the run
};

// prepare_run's result when the run goes on.
constexpr int kRunGoesOn = -1;

// Steps after the debug log's set-up, up to and including recording the own
// pid. Returns kRunGoesOn when the run goes on (plan filled in), or the exit
// status to end with.
int prepare_run(ProcessControl& control, RunPlan& plan);

using Schedule = std::function<void(const std::string& root, const RunSettings&, const RunTime&)>;

class RunReport;

// The whole run; returns the process's exit status. With a report, the run
// tells it its start, the older run it found, its slots and jobs (through a
// schedule that reports them) and its end; without one, nothing is reported.
int run_varotasks(ProcessControl& control, const Schedule& schedule);
int run_varotasks(ProcessControl& control, const Schedule& schedule, RunReport& report);

}  // namespace jobrunner
