// The delayed tasks' last-run guard: what is known about the run that a
// last-run file names, the decision taken from it, the process-list filter
// and the retried SIGTERM it uses, and a handle that keeps signals bound to
// the process that was checked.
#pragma once

#include <stddef.h>
#include <time.h>

#include <functional>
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

// The process-list filter for a pattern and pid into `buffer` (kPathBufferSize).
void format_ps_command(const char* cmd_pattern, int pid, char* buffer);

// Asks a presumed hung previous run to end: `send` delivers SIGTERM and gives
// 0 or the negated errno. Up to 11 sends a second apart, ending at the first
// success or as soon as the process is gone (-ESRCH); then one more second.
// Returns the number of sends made.
int terminate_with_retries(const std::function<int()>& send,
                           const std::function<void(unsigned)>& sleep_fn);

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

// What the guard asks about the run that a last-run file names, and what it
// sends it. The real one reads the process list, /proc and the file's status
// and signals through a ProcessHandle; tests record the questions instead.
class PreviousRunEffects {
  public:
    virtual ~PreviousRunEffects() = default;
    // 0 when signal_number (0 = probe) was sent to the previous run, else
    // the negated errno.
    virtual int send(int signal_number) = 0;
    // Whether the process list has a line with pattern and the pid's digits.
    virtual bool listed_in_process_list(const char* pattern, int pid) = 0;
    // Whether pid, or one of its children, has pattern in its command line.
    virtual bool runs_command(int pid, const char* pattern) = 0;
    // The last-run file's modification time; false when it cannot be read.
    virtual bool modification_time(const char* path, time_t& mtime) = 0;
    virtual void sleep_seconds(unsigned seconds) = 0;
};

class RealPreviousRunEffects : public PreviousRunEffects {
  public:
    // Binds to the process pid before any question is asked about it.
    explicit RealPreviousRunEffects(int pid) : handle_(pid) {}
    int send(int signal_number) override;
    bool listed_in_process_list(const char* pattern, int pid) override;
    bool runs_command(int pid, const char* pattern) override;
    bool modification_time(const char* path, time_t& mtime) override;
    void sleep_seconds(unsigned seconds) override;

  private:
    ProcessHandle handle_;
};

// Asks, in order and only as far as needed, what the guard must know about
// the previous run pid (already known to be one that may be signalled) that
// the last-run file at path names; pattern is the task's command pattern, or
// nullptr for a task without one.
PreviousRunFacts learn_about_previous_run(const char* pattern, int pid, const char* path,
                                          time_t now, PreviousRunEffects& effects);

// The guard for a task whose last-run file at path names pid: learns, decides
// and, for kEndOldRun, asks the old run to end. The caller ends the process
// on kGiveUp.
GuardDecision apply_last_run_guard(const char* task_name, int pid, const char* path, time_t now,
                                   PreviousRunEffects& effects);

}  // namespace jobrunner
