// The delayed tasks' last-run guard: identity checks in /proc and signals
// through a pidfd where the system has them.
#include "last_run_guard.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "last_run_file.h"
#include "safe_file.h"
#include "task_cmd_mapping.h"

namespace jobrunner {

namespace {

// Java command lines carry long class paths before the class name.
constexpr size_t kCmdlineReadLimit = VARO_INPUT_READ_LIMIT;
constexpr size_t kChildrenTextSize = 64 * 1024;
constexpr size_t kStatTextSize = 1024;
constexpr int kMaxTerminateSends = 11;

std::string proc_path(int pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

bool cmdline_has_pattern(int pid, const char* pattern, std::vector<char>& buffer) {
    long length = varo_read_input(proc_path(pid, "cmdline").c_str(), buffer.data(), buffer.size());
    return length > 0 && joined_cmdline(buffer.data(), static_cast<size_t>(length)).find(pattern) !=
                             std::string::npos;
}

// The children the kernel lists per thread, when it keeps such lists.
bool listed_children(int pid, std::vector<int>& children) {
    DIR* tasks = opendir(proc_path(pid, "task").c_str());
    if (tasks == nullptr) {
        return false;
    }
    bool listed = false;
    std::vector<char> text(kChildrenTextSize);
    while (const struct dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string file = proc_path(pid, "task/") + entry->d_name + "/children";
        if (varo_read_input(file.c_str(), text.data(), text.size()) >= 0) {
            listed = true;
            for (int child : pids_in_text(text.data())) {
                children.push_back(child);
            }
        }
    }
    closedir(tasks);
    return listed;
}

// Without the kernel's lists: every process whose parent is pid.
std::vector<int> children_by_parent(int pid) {
    std::vector<int> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    char text[kStatTextSize];
    while (const struct dirent* entry = readdir(proc)) {
        int candidate = atoi(entry->d_name);
        if (candidate > 0 &&
            varo_read_input(proc_path(candidate, "stat").c_str(), text, sizeof text) > 0 &&
            parent_pid_from_stat(text) == pid) {
            children.push_back(candidate);
        }
    }
    closedir(proc);
    return children;
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int send_through_pidfd(int pidfd, int signal_number) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
#else
    (void)pidfd;
    (void)signal_number;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

GuardDecision decide_last_run(const PreviousRunFacts& facts) {
    // A file that vanished since it was read names no previous run: neither
    // give up nor signal a process that can no longer be dated.
    if (!facts.pid_valid || !facts.listed_active || !facts.file_datable) {
        return GuardDecision::kGoOn;
    }
    if (facts.recent) {
        return GuardDecision::kGiveUp;
    }
    // The listing's filter also matches a pid's digits anywhere in a line, so
    // an old id can have passed to another process: end only what is
    // provably the task's own run.
    return facts.cmdline_matches ? GuardDecision::kEndOldRun : GuardDecision::kGoOn;
}

bool pid_may_be_signalled(int pid, int own_pid, int parent_pid) {
    return pid > 1 && pid != own_pid && pid != parent_pid;
}

std::string joined_cmdline(const char* raw, size_t length) {
    std::string text(raw, length);
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return text;
}

std::vector<int> pids_in_text(const char* text) {
    std::vector<int> pids;
    while (*text != '\0') {
        char* end = nullptr;
        long long pid = strtoll(text, &end, 10);
        if (end == text) {
            ++text;
            continue;
        }
        if (pid > 0 && pid <= INT32_MAX) {
            pids.push_back(static_cast<int>(pid));
        }
        text = end;
    }
    return pids;
}

int parent_pid_from_stat(const char* text) {
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const char* name_end = strrchr(text, ')');
    if (name_end == nullptr) {
        return 0;
    }
    const char* state = name_end + 1;
    while (isspace(static_cast<unsigned char>(*state))) {
        ++state;
    }
    if (*state == '\0') {
        return 0;
    }
    // Read wide and bounded: an id beyond int gives 0, never a wrapped value.
    const char* digits = state + 1;
    char* end = nullptr;
    const long long parent = strtoll(digits, &end, 10);
    return end != digits && parent > 0 && parent <= INT32_MAX ? static_cast<int>(parent) : 0;
}

bool runs_command_pattern(int pid, const char* pattern) {
    if (pattern == nullptr) {
        return false;
    }
    std::vector<char> buffer(kCmdlineReadLimit + 1);
    if (cmdline_has_pattern(pid, pattern, buffer)) {
        return true;
    }
    std::vector<int> children;
    if (!listed_children(pid, children)) {
        children = children_by_parent(pid);
    }
    for (int child : children) {
        if (cmdline_has_pattern(child, pattern, buffer)) {
            return true;
        }
    }
    return false;
}

ProcessHandle::ProcessHandle(int pid) : pid_(pid) {
    pidfd_ = open_pidfd(pid);
    // Any other failure (no pidfds here, no descriptor left) falls back to
    // plain kill with its small window.
    gone_ = pidfd_ < 0 && errno == ESRCH;
}

ProcessHandle::~ProcessHandle() {
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

int ProcessHandle::send(int signal_number) {
    if (gone_) {
        return -ESRCH;
    }
    if (pidfd_ >= 0) {
        if (send_through_pidfd(pidfd_, signal_number) == 0) {
            return 0;
        }
        if (errno != ENOSYS) {
            return -errno;
        }
    }
    return kill(pid_, signal_number) == 0 ? 0 : -errno;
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

PreviousRunFacts learn_about_previous_run(const char* pattern, int pid, const char* path,
                                          time_t now, PreviousRunEffects& effects) {
    PreviousRunFacts facts;
    facts.pid_valid = true;
    // A task without a pattern never has its previous run recognised.
    facts.listed_active =
        effects.send(0) == 0 && pattern != nullptr && effects.listed_in_process_list(pattern, pid);
    if (!facts.listed_active) {
        return facts;
    }
    facts.cmdline_matches = effects.runs_command(pid, pattern);
    time_t mtime = 0;
    facts.file_datable = effects.modification_time(path, mtime);
    facts.recent = facts.file_datable && last_run_is_recent(mtime, now);
    return facts;
}

GuardDecision apply_last_run_guard(const char* task_name, int pid, const char* path, time_t now,
                                   PreviousRunEffects& effects) {
    const PreviousRunFacts facts =
        learn_about_previous_run(find_cmd_pattern(task_name), pid, path, now, effects);
    const GuardDecision decision = decide_last_run(facts);
    if (decision == GuardDecision::kEndOldRun) {
        terminate_with_retries([&] { return effects.send(SIGTERM); },
                               [&](unsigned seconds) { effects.sleep_seconds(seconds); });
    }
    return decision;
}

int RealPreviousRunEffects::send(int signal_number) {
    return handle_.send(signal_number);
}

bool RealPreviousRunEffects::listed_in_process_list(const char* pattern, int pid) {
    char command[kPathBufferSize];
    format_ps_command(pattern, pid, command);
    return system(command) == 0;
}

bool RealPreviousRunEffects::runs_command(int pid, const char* pattern) {
    return runs_command_pattern(pid, pattern);
}

bool RealPreviousRunEffects::modification_time(const char* path, time_t& mtime) {
    struct stat info;
    if (stat(path, &info) != 0) {
        return false;
    }
    mtime = info.st_mtime;
    return true;
}

void RealPreviousRunEffects::sleep_seconds(unsigned seconds) {
    sleep(seconds);
}

}  // namespace jobrunner
