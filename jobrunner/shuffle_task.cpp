// ShuffleTask: a delayed, single-instance launcher for the installation's
// long-running tasks. The child sleeps a random time (so machines running the
// same schedule spread out), refuses to overlap a recent run of the same task,
// records itself as the task's last run and becomes the task's program.
#include "shuffle_task.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install_root.h"
#include "last_run_guard.h"
#include "pid_file.h"
#include "pid_text.h"
#include "safe_file.h"

const jobrunner::TaskCmdMapping task_cmd_mapping_table[jobrunner::kTaskCmdMappingRows] = {
    {"SynchOutBoundIP", "com.kelplabs.varo.ui.modelobjects.prefilter.client.OutBoundIPHandler"},
    {"CheckPreFilterAC", "CheckPrefilterPR.jar"},
    {"PrefilterSheduleReport", "com.kelplabs.varo.ui.modelobjects.prefilter.client.ReportHandler"},
    {"RcptSync", "com.kelplabs.varo.ui.prefilter.RcptSync"},
    {"Feedback2BIFConnect", "com.kelplabs.varo.ui.modelobjects.bif.client.BifConnect"},
};

namespace jobrunner {

namespace {

constexpr int kMaxDrawAttempts = 10;
constexpr int kMaxSleepSteps = 20;
constexpr int kMaxTerminateSends = 11;

char* copy_text(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = strlen(text);
    char* copy = new char[length + 1];
    memcpy(copy, text, length + 1);
    return copy;
}

const char* installation_root() {
    return varo_installation_root();
}

// Gives up (ends the process with status 1) while a recent run of the task
// is active, and ends an old one; returns when the task may run.
void guard_against_previous_run(const char* task_name, const char* path, time_t now) {
    int pid = read_last_run_pid(path);
    if (!pid_may_be_signalled(pid, getpid(), getppid())) {
        return;
    }
    // Bound to the process before any check, so that the checks and the
    // signal concern the same one.
    RealPreviousRunEffects previous(pid);
    if (apply_last_run_guard(task_name, pid, path, now, previous) == GuardDecision::kGiveUp) {
        _exit(1);
    }
}

void record_own_pid(const char* path) {
    varo_write_pid_file(path, getpid());
}

void redirect_to_file(const char* path, int target_fd) {
    if (path == nullptr) {
        return;
    }
    // Never through a planted link; created 0644 whatever the umask.
    int fd = varo_open_output(path, VARO_OUTPUT_TRUNCATE, 0);
    if (fd > 0) {
        close(target_fd);
        dup2(fd, target_fd);
    }
}

}  // namespace

void read_host_line(FILE* stream, char* line) {
    memset(line, 0, kHostLineBufferSize);
    if (fgets(line, kHostLineBufferSize - 1, stream) == nullptr) {
        line[0] = '\0';
    }
}

int32_t seed_hash_of_line(const char* line) {
    int32_t hash = 0;
    for (int32_t i = 0; line[i] != '\0'; ++i) {
        int32_t c = static_cast<signed char>(line[i]);
        hash ^= c * (i + 1);
    }
    return hash;
}

int delay_from_draw(int r, int range) {
    int64_t product = static_cast<int64_t>(r) * range;
    return 1 + static_cast<int>(product >> 31);
}

void sleep_with_follow_ups(unsigned seconds, int& counter, unsigned (*sleep_fn)(unsigned)) {
    // An interrupted sleep is not resumed for its remainder: a few extra
    // seconds keep the task from starting at the moment of the signal.
    unsigned left = sleep_fn(seconds);
    while (left != 0 && counter++ < kMaxSleepSteps) {
        left = sleep_fn(1);
    }
}

std::vector<char*> build_argv(const char* arg0, va_list rest) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(arg0));
    for (const char* arg = va_arg(rest, const char*); arg != nullptr;
         arg = va_arg(rest, const char*)) {
        argv.push_back(const_cast<char*>(arg));
    }
    argv.push_back(nullptr);
    return argv;
}

const char* find_cmd_pattern(const char* task_name) {
    for (const TaskCmdMapping& row : task_cmd_mapping_table) {
        if (strcmp(row.task_name, task_name) == 0) {
            return row.cmd_pattern;
        }
    }
    return nullptr;
}

void format_last_run_path(const char* root, const char* task_name, char* buffer) {
    memset(buffer, 0, kPathBufferSize);
    snprintf(buffer, kPathBufferSize - 1, "%s/bin/%s_last.pid", root, task_name);
}

void format_ps_command(const char* cmd_pattern, int pid, char* buffer) {
    memset(buffer, 0, kPathBufferSize);
    snprintf(buffer, kPathBufferSize, "ps -ef |grep \"%s\" |grep %d|grep -v grep > /dev/null 2>&1",
             cmd_pattern, pid);
}

int terminate_with_retries(const std::function<int()>& send,
                           const std::function<void(unsigned)>& sleep_fn) {
    int sends = 1;
    for (int result = send(); result != 0 && sends < kMaxTerminateSends; result = send()) {
        // Gone already: more sends could only reach a process that took the id.
        if (result == -ESRCH) {
            break;
        }
        sleep_fn(1);
        ++sends;
    }
    sleep_fn(1);
    return sends;
}

int read_last_run_pid(const char* path) {
    char text[kPidTextBufferSize];
    varo_read_input(path, text, sizeof text);
    return old_pid_from_text(text);
}

bool last_run_is_recent(time_t mtime, time_t now) {
    // Compared as the 32-bit clock values the appliance keeps; the sum wraps
    // rather than overflowing.
    int32_t deadline = static_cast<int32_t>(static_cast<uint32_t>(mtime) + kRecentRunSeconds);
    return deadline >= static_cast<int32_t>(now);
}

}  // namespace jobrunner

ShuffleTask::ShuffleTask(const char* name, int delay_minutes, bool wait, const char* stderr_path,
                         const char* stdout_path)
    : max_delay(delay_minutes < 0 ? 0 : delay_minutes),
      wait_child(wait),
      task_name(jobrunner::copy_text(name)),
      stderr_file(jobrunner::copy_text(stderr_path)),
      stdout_file(jobrunner::copy_text(stdout_path)) {}

ShuffleTask::~ShuffleTask() {
    delete[] task_name;
    delete[] stderr_file;
    delete[] stdout_file;
}

int ShuffleTask::start(const char* path, const char* arg0, ...) {
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid > 0) {
        return wait_for_child(pid);
    }
    waiting();
    va_list rest;
    va_start(rest, arg0);
    std::vector<char*> argv = jobrunner::build_argv(arg0, rest);
    va_end(rest);
    check_last_run();
    redirect_print();
    execv(path, argv.data());
    _exit(127);
}

void ShuffleTask::waiting() {
    int range = static_cast<int>(static_cast<int64_t>(max_delay) * 60);
    if (range == 0) {
        return;
    }
    srand(get_rand_seed());
    int counter = 0;
    int seconds = 0;
    while (seconds == 0 && counter++ < jobrunner::kMaxDrawAttempts) {
        seconds = jobrunner::delay_from_draw(rand(), range);
    }
    jobrunner::sleep_with_follow_ups(static_cast<unsigned>(seconds), counter, ::sleep);
}

int ShuffleTask::get_rand_seed() {
    char line[jobrunner::kHostLineBufferSize];
    memset(line, 0, sizeof(line));
    // Without a host name the seed is the time alone.
    FILE* pipe = popen("/bin/hostname", "r");
    if (pipe != nullptr) {
        jobrunner::read_host_line(pipe, line);
        pclose(pipe);
    }
    return jobrunner::seed_hash_of_line(line) ^ static_cast<int32_t>(time(nullptr));
}

int ShuffleTask::wait_for_child(int pid) {
    if (!wait_child) {
        return pid;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

void ShuffleTask::redirect_print() {
    jobrunner::redirect_to_file(stderr_file, STDERR_FILENO);
    jobrunner::redirect_to_file(stdout_file, STDOUT_FILENO);
}

void ShuffleTask::check_last_run() {
    // A waited-for task is run by hand, not on a schedule: nothing to guard.
    // Without a name there is no last-run file to keep.
    if (wait_child || task_name == nullptr) {
        return;
    }
    time_t now = time(nullptr);
    char path[jobrunner::kPathBufferSize];
    jobrunner::format_last_run_path(jobrunner::installation_root(), task_name, path);
    if (access(path, F_OK) == 0) {
        jobrunner::guard_against_previous_run(task_name, path, now);
    }
    jobrunner::record_own_pid(path);
}
