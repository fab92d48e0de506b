// The control-script launcher: the watchdog never starts the manager or the
// product's services itself, it runs their control scripts and waits for them.
#include "launcher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "journal.h"
#include "keepalive.h"
#include "startup.h"
#include "varomgrmon.h"

namespace watchdog {

int g_script_wait_limit_seconds = kScriptWaitLimitSeconds;

namespace {

constexpr long kPollStepNanoseconds = 100L * 1000 * 1000;
constexpr int kPollStepsPerSecond = 10;

// A script still running after the bound; reaped later by its pid.
struct StrayScript {
    pid_t pid;
    std::string path;
};
std::vector<StrayScript> stray_scripts;

void write_text(const char* text) {
    if (write(STDOUT_FILENO, text, strlen(text)) < 0) {
        // nothing left to report to
    }
}

// In the child only: async-signal-safe calls, then _exit. When the program
// cannot be run, its error number goes back to the watchdog through
// `exec_error_fd`, a pipe that a successful exec closes unread.
[[noreturn]] void run_child(const char* path, const char* arg0, const char* arg1,
                            bool report_exec_failure, int exec_error_fd) {
    execl(path, arg0, arg1, static_cast<char*>(nullptr));
    const int exec_error = errno;
    if (exec_error_fd >= 0 && write(exec_error_fd, &exec_error, sizeof exec_error) < 0) {
        // the journal then misses this one
    }
    if (report_exec_failure) {
        const char* reason = strerrordesc_np(exec_error);
        write_text("execl failed,script_file=");
        write_text(path);
        write_text(",cmd=");
        write_text(arg0);
        write_text(",param=");
        write_text(arg1);
        write_text(".errinfo=");
        write_text(reason != nullptr ? reason : "Unknown error");
        write_text("\n");
    }
    _exit(0);
}

bool child_has_ended(pid_t pid) {
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result != 0;  // ended, or no longer ours to wait for
}

// Waits for this one child, not any child, polling so that a hung script
// cannot hold the watchdog for ever. Counting steps rather than reading a
// clock keeps the bound working under a faked or frozen clock. A signal only
// cuts one step short and the wait goes on.
bool wait_within_bound(pid_t pid, int limit_seconds) {
    const long steps = static_cast<long>(limit_seconds) * kPollStepsPerSecond;
    for (long step = 0; step < steps; ++step) {
        if (child_has_ended(pid)) {
            return true;
        }
        if (step % kPollStepsPerSecond == 0)
            keepalive_ping();
        const timespec pause = {0, kPollStepNanoseconds};
        nanosleep(&pause, nullptr);
    }
    return child_has_ended(pid);
}

// Both ends close-on-exec, so that the script never holds either; the read
// end does not block, as it is read once the script has ended or been left.
void open_exec_error_pipe(int (&ends)[2]) {
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        ends[0] = ends[1] = -1;
    }
}

void close_if_open(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

// The child's error number when it could not run the program, else 0.
int read_exec_error(int fd) {
    int exec_error = 0;
    if (fd < 0 || read(fd, &exec_error, sizeof exec_error) != sizeof exec_error) {
        return 0;
    }
    return exec_error;
}

// Journals the child's exec failure, if it reported one, and closes the pipe.
void report_exec_error(const char* path, const char* arg1, int fd) {
    const int exec_error = read_exec_error(fd);
    close_if_open(fd);
    if (exec_error != 0) {
        journal_printf(LOG_ERR, "could not start %s %s: %s", path, arg1, strerror(exec_error));
    }
}

}  // namespace

const char* action_word(int action) {
    switch (action) {
        case 0:
            return "start";
        case 1:
            return "restart";
        case 2:
            return "stop";
        default:
            return "";
    }
}

bool launch_allowed(std::size_t abandoned_copies) {
    return abandoned_copies < kMaxAbandonedCopiesPerScript;
}

void reap_stray_scripts() {
    std::vector<StrayScript> still_running;
    for (StrayScript& stray : stray_scripts) {
        if (!child_has_ended(stray.pid)) {
            still_running.push_back(std::move(stray));
        }
    }
    stray_scripts.swap(still_running);
}

std::size_t stray_script_count() {
    return stray_scripts.size();
}

std::size_t stray_script_count(const char* path) {
    std::size_t count = 0;
    for (const StrayScript& stray : stray_scripts) {
        if (stray.path == path) {
            ++count;
        }
    }
    return count;
}

LaunchResult launch_script(const char* path, const char* arg0, const char* arg1,
                           bool report_exec_failure) {
    // Reaped first, so that a copy that has ended makes room at once.
    reap_stray_scripts();
    const std::size_t running = stray_script_count(path);
    if (!launch_allowed(running)) {
        if (g_bDebug) {
            printf("%s: script %s: %d copies still running, launch skipped\n", kProgramName, path,
                   static_cast<int>(running));
        }
        journal_launch_skipped(path, arg1, running);
        return kLaunchSkipped;
    }
    // Flushed first so that the child does not repeat lines we had buffered.
    fflush(stdout);
    int exec_error_pipe[2];
    open_exec_error_pipe(exec_error_pipe);
    const pid_t pid = fork();
    if (pid < 0) {
        const int fork_error = errno;
        close_if_open(exec_error_pipe[0]);
        close_if_open(exec_error_pipe[1]);
        printf("%s: failed to create new process, quit\n", kProgramName);
        journal_printf(LOG_ERR, "could not start %s %s: fork failed: %s", path, arg1,
                       strerror(fork_error));
        return kLaunchForkFailed;
    }
    if (pid == 0) {
        run_child(path, arg0, arg1, report_exec_failure, exec_error_pipe[1]);
    }
    close_if_open(exec_error_pipe[1]);
    sleep(2);
    // By now the child has run the program or reported why it could not; the
    // pipe is closed before the wait, so that a copy left running does not
    // keep a descriptor of ours open for the length of the bound.
    report_exec_error(path, arg1, exec_error_pipe[0]);
    const int limit = g_script_wait_limit_seconds;
    if (!wait_within_bound(pid, limit)) {
        // Left running; reaped at a later launch or pass.
        stray_scripts.push_back(StrayScript{pid, path});
        if (g_bDebug) {
            printf("%s: script %s still running after %d seconds, not waiting any longer\n",
                   kProgramName, path, limit);
        }
        journal_printf(LOG_ERR, "%s %s still running after %d seconds, no longer waited for", path,
                       arg1, limit);
    }
    return kLaunchStarted;
}

int launcher_result(LaunchResult result) {
    return result == kLaunchStarted ? 1 : 0;
}

}  // namespace watchdog

int start_manager(int action) {
    char path[1024] = {0};
    snprintf(path, 1023, "%s/script/%s", g_varo_home, "S99MANAGER");
    char argument[128] = {0};
    snprintf(argument, 127, "%s", watchdog::action_word(action));
    return watchdog::launcher_result(watchdog::launch_script(path, "S99MANAGER", argument, false));
}

int restart_hang_process() {
    char path[1024] = {0};
    snprintf(path, 1023, "%s", "/etc/init.d/rcVaro");
    char argument[128] = {0};
    snprintf(argument, 127, "%s", "restart_others_hang");
    return watchdog::launcher_result(watchdog::launch_script(path, "rcVaro", argument, true));
}
