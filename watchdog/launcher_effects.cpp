// The launcher's effects on the real system: fork and exec, a wait that
// never blocks, a step of sleep, pipes read with a bound, the process group
// of a query, the journal and the keep-alive.
#include "launcher_effects.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "debug_output.h"
#include "globals.h"
#include "journal.h"
#include "keepalive.h"
#include "launch_bounds.h"
#include "monotonic_clock.h"

namespace watchdog {
namespace {

void write_text(const char* text) {
    if (write(STDOUT_FILENO, text, strlen(text)) < 0) {
        // nothing left to report to
    }
}

void report_exec_failure(const ChildRequest& request, int exec_error) {
    const char* reason = strerrordesc_np(exec_error);
    write_text("execl failed,script_file=");
    write_text(request.path);
    write_text(",cmd=");
    write_text(request.argv[0]);
    write_text(",param=");
    write_text(request.argv[1] != nullptr ? request.argv[1] : "");
    write_text(".errinfo=");
    write_text(reason != nullptr ? reason : "Unknown error");
    write_text("\n");
}

// In the child only: async-signal-safe calls, then _exit. When the program
// cannot be run, its error number goes back to the watchdog through
// `exec_error_fd`, a pipe that a successful exec closes unread.
[[noreturn]] void run_child(const ChildRequest& request, int exec_error_fd, int output_fd) {
    if (request.own_process_group)
        setpgid(0, 0);
    if (output_fd >= 0 && output_fd != STDOUT_FILENO) {
        dup2(output_fd, STDOUT_FILENO);  // the duplicate is not close-on-exec
    }
    execv(request.path, const_cast<char* const*>(request.argv));
    const int exec_error = errno;
    if (exec_error_fd >= 0 && write(exec_error_fd, &exec_error, sizeof exec_error) < 0) {
        // the journal then misses this one
    }
    if (request.report_exec_failure)
        report_exec_failure(request, exec_error);
    _exit(0);
}

// Both ends close-on-exec, so that the child's program never holds either;
// our end never blocks.
bool open_pipe(int (&ends)[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ends[0] = ends[1] = -1;
        return false;
    }
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    return true;
}

void close_if_open(int fd) {
    if (fd >= 0)
        close(fd);
}

class SystemLauncherEffects : public LauncherEffects {
  public:
    Child spawn(const ChildRequest& request) override {
        int exec_pipe[2] = {-1, -1};
        int output_pipe[2] = {-1, -1};
        if (request.exec_outcome_pipe)
            open_pipe(exec_pipe);
        if (request.capture_output && !open_pipe(output_pipe)) {
            const int error = errno;
            close_if_open(exec_pipe[0]);
            close_if_open(exec_pipe[1]);
            return Child{-1, error, -1, -1};
        }
        // Flushed first so that the child does not repeat lines we had buffered.
        fflush(stdout);
        Child child;
        child.pid = fork();
        if (child.pid == 0)
            run_child(request, exec_pipe[1], output_pipe[1]);
        child.error = errno;
        close_if_open(exec_pipe[1]);
        close_if_open(output_pipe[1]);
        if (child.pid < 0) {
            close_if_open(exec_pipe[0]);
            close_if_open(output_pipe[0]);
            return child;
        }
        // Also from here: the group must exist before we may signal it.
        if (request.own_process_group)
            setpgid(child.pid, child.pid);
        child.exec_outcome_fd = exec_pipe[0];
        child.output_fd = output_pipe[0];
        return child;
    }

    bool reap(pid_t pid) override {
        int status = 0;
        pid_t result;
        do {
            result = waitpid(pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        return result != 0;  // ended, or no longer ours to wait for
    }

    bool sleep_step(long milliseconds) override {
        const timespec step = {milliseconds / 1000, (milliseconds % 1000) * 1000 * 1000};
        return nanosleep(&step, nullptr) == 0;
    }

    long long monotonic_ms() override { return varo_monotonic_ms(); }

    int exec_outcome(int fd) override {
        int exec_error = 0;
        const ssize_t got = read(fd, &exec_error, sizeof exec_error);
        if (got < 0)
            return errno == EAGAIN || errno == EINTR ? kExecOutcomePending : 0;
        return got == sizeof exec_error ? exec_error : 0;
    }

    // A poll that a signal ended, or that woke for nothing to read, is no
    // whole step. One that failed otherwise counts as one, so that a fault
    // that repeats at once still meets the bound on any clock.
    long read_output(int fd, char* buffer, std::size_t size, long milliseconds) override {
        pollfd readable = {fd, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(milliseconds));
        if (ready == 0)
            return kNoOutputYet;
        if (ready < 0)
            return errno == EINTR ? kStepCutShort : kNoOutputYet;
        const ssize_t got = read(fd, buffer, size);
        if (got < 0)
            return errno == EAGAIN || errno == EINTR ? kStepCutShort : 0;
        return got;
    }

    void kill_group(pid_t group) override {
        // Never 0 or -1: those would reach our own group or every process.
        if (group > 1)
            kill(-group, SIGKILL);
    }

    void close_fd(int fd) override { close_if_open(fd); }

    bool shutdown_requested() override { return g_bShutdown_now != 0; }

    void debug_line(const char* text) override { print_debug_line(text); }

    void journal(int priority, const char* text) override { journal_line(priority, text); }

    void keep_alive() override { keepalive_ping(); }
};

}  // namespace

LauncherEffects& system_launcher_effects() {
    static SystemLauncherEffects effects;
    return effects;
}

}  // namespace watchdog
