// One run of the job runner: single instance through the pid file, then the
// maintenance schedule, then clean-up.
#include "run_setup.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "debug_log.h"
#include "local_day.h"
#include "local_time.h"
#include "own_pid_file.h"
#include "pid_text.h"
#include "run_report.h"
#include "safe_file.h"

namespace jobrunner {

namespace {

constexpr int kExitFailure = 255;
constexpr int kMaxKillRetries = 3;
constexpr unsigned kKillRetryPauseSeconds = 10;
constexpr char kDeletedSuffix[] = " (deleted)";

bool same_file(const char* a, const char* b) {
    struct stat first, second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// The text of an existing pid file (at most 127 bytes); false without a file,
// or when what lies there is not a regular file.
bool read_old_pid_file(const std::string& pid_path, char (&text)[kPidTextBufferSize]) {
    memset(text, 0, sizeof text);
    if (varo_read_input(pid_path.c_str(), text, sizeof text) < 0) {
        return false;
    }
    DebugLogDescription(LOG_LEVEL_INFO, 274, "main", "The old pid file '%s' exists",
                        pid_path.c_str());
    return true;
}

// A pid file left behind by a run that failed can name a process that took
// over the id later; only a live earlier run of this program is signalled,
// and never this process itself.
bool is_live_old_run(pid_t pid, ProcessControl& control) {
    return pid != getpid() && control.is_job_runner(pid) && control.send_signal(pid, 0) == 0;
}

OldRunResult terminate_old_run(pid_t pid, ProcessControl& control) {
    int retries = 0;
    for (int result; (result = control.send_signal(pid, SIGTERM)) != 0;) {
        // The old run ended after the probe: the way is clear, as after a
        // successful stop. Only a refusal (EPERM) is worth retrying.
        if (result == -ESRCH) {
            return OldRunResult::kEndedMeanwhile;
        }
        if (retries >= kMaxKillRetries) {
            return OldRunResult::kCannotKill;
        }
        DebugLogDescription(LOG_LEVEL_INFO, 291, "main", "Try to kill the old one, iKillTime=%d",
                            retries);
        control.sleep_seconds(kKillRetryPauseSeconds);
        ++retries;
    }
    // The old run ends on its own; this run does not wait for it.
    return OldRunResult::kSignalled;
}

RunTime run_time_from(const struct tm& now) {
    RunTime time;
    time.mday = now.tm_mday;
    time.wday = now.tm_wday;
    time.hour = now.tm_hour;
    time.min = now.tm_min;
    time.sec = now.tm_sec;
    time.day = local_day_number(now);
    return time;
}

}  // namespace

bool exe_target_names_job_runner(const std::string& target) {
    std::string name = target.substr(target.rfind('/') + 1);
    const std::string deleted = kDeletedSuffix;
    if (name.size() > deleted.size() &&
        name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
        name.resize(name.size() - deleted.size());
    }
    return name == g_FunctionName;
}

bool RealProcessControl::is_job_runner(pid_t pid) {
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (same_file(exe.c_str(), "/proc/self/exe")) {
        return true;
    }
    char target[PATH_MAX];
    ssize_t length = readlink(exe.c_str(), target, sizeof target - 1);
    return length > 0 && exe_target_names_job_runner(std::string(target, length));
}

int RealProcessControl::send_signal(pid_t pid, int signal_number) {
    return kill(pid, signal_number) == 0 ? 0 : -errno;
}

void RealProcessControl::sleep_seconds(unsigned seconds) {
    while (seconds > 0) {
        seconds = sleep(seconds);
    }
}

bool RealProcessControl::local_time(struct tm* out) {
    return varo_local_time(out) != 0;
}

OldRunResult stop_old_run(const std::string& pid_path, ProcessControl& control, pid_t* old_pid) {
    char text[kPidTextBufferSize];
    if (!read_old_pid_file(pid_path, text)) {
        return OldRunResult::kNoPidFile;
    }
    pid_t pid = old_pid_from_text(text);
    if (old_pid != nullptr) {
        *old_pid = pid;
    }
    if (pid == 0) {
        return OldRunResult::kStale;
    }
    if (!is_live_old_run(pid, control)) {
        DebugLogDescription(LOG_LEVEL_INFO, 307, "main", "The old process '%d' is already stopped",
                            pid);
        return OldRunResult::kStopped;
    }
    DebugLogDescription(LOG_LEVEL_INFO, 285, "main", "The old process '%d' is running", pid);
    return terminate_old_run(pid, control);
}

bool remove_own_pid_file(const std::string& pid_path, pid_t own_pid) {
    char text[kPidTextBufferSize];
    if (varo_read_input(pid_path.c_str(), text, sizeof text) < 0 ||
        old_pid_from_text(text) != own_pid) {
        return false;
    }
    return remove(pid_path.c_str()) == 0;
}

int prepare_run(ProcessControl& control, RunPlan& plan) {
    DebugLogDescription(LOG_LEVEL_INFO, 193, "main", "Enter");
    const char* root = getenv("VARO_HOME");
    if (root == nullptr) {
        DebugLogDescription(LOG_LEVEL_INFO, 199, "main", "Cannot get VARO_HOME, exit");
        plan.end = RunEnd::kNoRoot;
        return 0;
    }
    plan.root = root;
    plan.settings = read_run_settings(settings_file_path(plan.root).c_str());
    plan.pid_path = pid_file_path(plan.root);
    plan.older_run.result = stop_old_run(plan.pid_path, control, &plan.older_run.pid);
    if (plan.older_run.result == OldRunResult::kCannotKill) {
        DebugLogDescription(LOG_LEVEL_INFO, 299, "main", "Cannot kill the old process, exit");
        plan.end = RunEnd::kOlderRunNotStopped;
        return kExitFailure;
    }
    if (!_writePID(getpid(), plan.pid_path.c_str())) {
        plan.end = RunEnd::kPidFileNotWritten;
        return kExitFailure;
    }
    return kRunGoesOn;
}

int run_varotasks(ProcessControl& control, const Schedule& schedule) {
    SilentReportSink silent;
    RunReport report(silent);
    return run_varotasks(control, schedule, report);
}

int run_varotasks(ProcessControl& control, const Schedule& schedule, RunReport& report) {
    // The debug log is set up first of all. The journal's start line comes
    // after it: it reads VARO_HOME and the clock, and may wait for the
    // system log.
    DebugLogInit();
    report.started(getenv("VARO_HOME"));
    RunPlan plan;
    int status = prepare_run(control, plan);
    report.older_run_found(plan.older_run);
    if (status != kRunGoesOn) {
        report.ended(plan.end, status);
        return status;
    }
    struct tm now;
    if (!control.local_time(&now)) {
        DebugLogDescription(LOG_LEVEL_INFO, 330, "main", "Cannot get local time");
        report.ended(RunEnd::kNoLocalTime, kExitFailure);
        return kExitFailure;
    }
    report.hour_begins();
    schedule(plan.root, plan.settings, run_time_from(now));
    remove_own_pid_file(plan.pid_path, getpid());
    DebugLogDescription(LOG_LEVEL_INFO, 636, "main", "Left");
    report.ended(RunEnd::kHourDone, 0);
    return 0;
}

}  // namespace jobrunner
