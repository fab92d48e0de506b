// The delayed tasks' last-run guard: what is known about the run that a
// last-run file names, the decision taken from it, and a handle that keeps
// signals bound to the process that was checked.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace jobrunner {

// What the guard learnt about the previous run, in the order it asks.
struct PreviousRunFacts {
    bool pid_valid = false;        // above 1, neither this process nor its parent
    bool listed_active = false;    // alive, and the process-list filter matched
    bool cmdline_matches = false;  // it or one of its children runs the task's command
    bool file_datable = false;     // the last-run file's time could still be read
    bool recent = false;           // and is at most 36000 seconds old
};

enum class GuardDecision {
    kGoOn,      // no previous run recognised: the task runs
    kGiveUp,    // a recent run is still active: end with status 1
    kEndOldRun  // a run presumed hung: SIGTERM, then the task runs
};

GuardDecision decide_last_run(const PreviousRunFacts& facts);

// Zero and negative ids address groups or every process; 1 is init; and
// neither this process nor the runner that started it is ever a previous run.
bool pid_may_be_signalled(int pid, int own_pid, int parent_pid);

// /proc/<pid>/cmdline's NUL-separated arguments joined by single spaces.
std::string joined_cmdline(const char* raw, size_t length);

// The process ids in a /proc/<pid>/task/<tid>/children text.
std::vector<int> pids_in_text(const char* text);

// The parent id in a /proc/<pid>/stat text; 0 when it cannot be read.
int parent_pid_from_stat(const char* text);

// Whether pid, or one of its children, has pattern in its command line.
bool runs_command_pattern(int pid, const char* pattern);

// A process to be probed and signalled. Where the system has pidfds, the
// handle is bound to the process that lived when it was opened, so the id
// cannot pass to another process between the checks and the signal.
class ProcessHandle {
  public:
    explicit ProcessHandle(int pid);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // 0 when signal_number (0 = probe) was sent, else the negated errno.
    int send(int signal_number);

  private:
    int pid_;
    int pidfd_ = -1;
    bool gone_ = false;  // had ended before the handle was opened
};

}  // namespace jobrunner
