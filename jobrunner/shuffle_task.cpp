// ShuffleTask: a delayed, single-instance launcher for the installation's
// long-running tasks. The child sleeps a random time (so machines running the
// same schedule spread out), refuses to overlap a recent run of the same task,
// records itself as the task's last run and becomes the task's program.
#include "shuffle_task.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install_root.h"
#include "last_run_file.h"
#include "last_run_guard.h"
#include "pid_file.h"
#include "safe_file.h"
#include "shuffle_delay.h"

namespace jobrunner {

namespace {

constexpr int kMaxDrawAttempts = 10;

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
