// What the launcher does to the outside world: start a child, reap it, wait
// a step, read its exec outcome and its output, end its process group, and
// the lines and the keep-alive. One real implementation over the system
// (launcher_effects.cpp) and a recording fake in the tests.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace watchdog {

// What a child is to run and how.
struct ChildRequest {
    const char* path = nullptr;
    const char* argv[4] = {};          // at most three arguments, then a null
    bool report_exec_failure = false;  // the child prints why it could not run
    bool exec_outcome_pipe = false;    // the parent learns the exec's outcome
    bool own_process_group = false;    // so the whole query can be ended
    bool capture_output = false;       // standard output into a pipe of ours
};

// A started child; pid below 1 when the fork failed (with `error`).
struct Child {
    pid_t pid = -1;
    int error = 0;
    int exec_outcome_fd = -1;
    int output_fd = -1;
};

// The exec outcome not known yet.
inline constexpr int kExecOutcomePending = -1;
// read_output found nothing within a step that it waited out whole.
inline constexpr long kNoOutputYet = -1;
// read_output's step ended early with nothing read: a signal cut it short.
inline constexpr long kStepCutShort = -2;

class LauncherEffects {
  public:
    virtual ~LauncherEffects() = default;
    virtual Child spawn(const ChildRequest& request) = 0;
    // Never waits: true when the child has ended and is reaped, or is no
    // longer ours to wait for.
    virtual bool reap(pid_t pid) = 0;
    // One step of a wait, of `milliseconds` (a whole step, or what is left
    // of a bound); false when a signal cut it short.
    virtual bool sleep_step(long milliseconds) = 0;
    // A clock that never jumps, in milliseconds: the waits' deadlines.
    virtual long long monotonic_ms() = 0;
    // Never waits: kExecOutcomePending, 0 when the program runs (the pipe has
    // ended), else the child's error number.
    virtual int exec_outcome(int fd) = 0;
    // Waits at most one step of `milliseconds`: bytes read, 0 at the end,
    // kNoOutputYet after a step waited out whole, or kStepCutShort.
    virtual long read_output(int fd, char* buffer, std::size_t size, long milliseconds) = 0;
    virtual void kill_group(pid_t group) = 0;  // SIGKILL to the whole group
    virtual void close_fd(int fd) = 0;
    virtual bool shutdown_requested() = 0;
    virtual void debug_line(const char* text) = 0;  // debug mode only
    virtual void journal(int priority, const char* text) = 0;
    // Tells an outside supervisor that the watchdog is alive; never waits.
    virtual void keep_alive() = 0;
};

// The real processes, pipes and clock; the journal and the keep-alive.
LauncherEffects& system_launcher_effects();

}  // namespace watchdog
