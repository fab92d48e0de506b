// The control-script launcher and the watchdog's other children: the
// watchdog never starts the manager or the product's services itself, it
// runs their control scripts and waits for them, within a bound.
#include "launcher.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "formatted_line.h"
#include "startup.h"

namespace watchdog {
namespace {

const char kShell[] = "/bin/sh";

struct CommandBound {
    const char* command;
    int limit_seconds;
};

const CommandBound kCommandBounds[] = {
    {kDisableRcptCheckCommand, kRcptCheckCommandWaitLimitSeconds},
    {kKillEuqutilCommand, kKillCommandWaitLimitSeconds},
    {kKillDbMaintainCommand, kKillCommandWaitLimitSeconds},
};

// The steps of a wait of `seconds`.
long steps_for(int seconds) {
    return static_cast<long>(seconds) * kStepsPerSecond;
}

// The keep-alive goes out at the first step of every second of a wait.
bool second_begins(long step) {
    return step % kStepsPerSecond == 0;
}

ChildRequest shell_request(const char* command) {
    ChildRequest request;
    request.path = kShell;
    request.argv[0] = "sh";
    request.argv[1] = "-c";
    request.argv[2] = command;
    return request;
}

}  // namespace

int command_wait_limit_seconds(const char* command) {
    for (const CommandBound& bound : kCommandBounds) {
        if (strcmp(bound.command, command) == 0)
            return bound.limit_seconds;
    }
    return kScriptWaitLimitSeconds;
}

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

int launcher_result(LaunchResult result) {
    return result == kLaunchStarted ? 1 : 0;
}

bool launch_allowed(std::size_t abandoned_copies) {
    return abandoned_copies < kMaxAbandonedCopiesPerScript;
}

void Launcher::debugf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const FormattedLine line = format_line(format, arguments);
    va_end(arguments);
    effects_.debug_line(line.text);
}

void Launcher::journalf(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const FormattedLine line = format_line(format, arguments);
    va_end(arguments);
    effects_.journal(priority, line.text);
}

void Launcher::reap_abandoned() {
    std::vector<Abandoned> still_running;
    for (Abandoned& copy : abandoned_) {
        if (!effects_.reap(copy.pid))
            still_running.push_back(std::move(copy));
    }
    abandoned_.swap(still_running);
}

std::size_t Launcher::abandoned_copies(const std::string& key) const {
    std::size_t count = 0;
    for (const Abandoned& copy : abandoned_) {
        if (copy.key == key)
            ++count;
    }
    return count;
}

void Launcher::abandon(pid_t pid, const std::string& key) {
    abandoned_.push_back(Abandoned{pid, key});
}

// Reaped first, so that a copy that has ended makes room at once.
bool Launcher::may_start(LaunchKind kind, const std::string& key, const char* argument) {
    reap_abandoned();
    const std::size_t running = abandoned_copies(key);
    if (launch_allowed(running))
        return true;
    if (kind == LaunchKind::kScript) {
        debugf("%s: script %s: %d copies still running, launch skipped\n", kProgramName,
               key.c_str(), static_cast<int>(running));
        journalf(LOG_ERR, "%s %s not started: %zu copies still running", key.c_str(), argument,
                 running);
    } else {
        const char* kind_name = kind == LaunchKind::kQuery ? "query" : "command";
        debugf("%s: %s %s: %d copies still running, skipped\n", kProgramName, kind_name,
               key.c_str(), static_cast<int>(running));
        journalf(LOG_ERR, "%s not run: %zu copies still running", key.c_str(), running);
    }
    return false;
}

// A step of a wait, with the keep-alive at the start of each second; false
// when a signal cut the step short.
bool Launcher::step_and_ping(long step) {
    if (second_begins(step))
        effects_.keep_alive();
    return effects_.sleep_step();
}

// A signal cuts the pause short, as it cuts sleep() short.
void Launcher::pause_after_start() {
    for (long step = 0; step < steps_for(kScriptPauseSeconds); ++step) {
        if (!step_and_ping(step))
            return;
    }
}

// Waits for this one child, not any child, so that a hung one cannot hold
// the watchdog for ever. A signal only cuts one step short; a shutdown
// request ends the wait only where asked (a query: nothing is lost by it).
bool Launcher::wait_for(pid_t pid, long steps, bool stop_on_shutdown) {
    for (long step = 0; step < steps; ++step) {
        if (effects_.reap(pid))
            return true;
        if (stop_on_shutdown && effects_.shutdown_requested())
            return false;
        step_and_ping(step);
    }
    return effects_.reap(pid);
}

// A successful exec closes the pipe; a failed one writes its error number
// first. Read to its end, within a bound: on a loaded machine, or after a
// pause that a signal cut short, the exec may not have happened yet.
void Launcher::report_exec_outcome(const char* path, const char* arg1, int fd) {
    if (fd < 0)
        return;
    int outcome = effects_.exec_outcome(fd);
    for (long step = 0;
         outcome == kExecOutcomePending && step < steps_for(kExecOutcomeWaitLimitSeconds); ++step) {
        step_and_ping(step);
        outcome = effects_.exec_outcome(fd);
    }
    // Closed before the wait, so that a copy left running does not keep a
    // descriptor of ours open for the length of the bound.
    effects_.close_fd(fd);
    if (outcome > 0)
        journalf(LOG_ERR, "could not start %s %s: %s", path, arg1, strerror(outcome));
}

LaunchResult Launcher::run_script(const char* path, const char* arg0, const char* arg1,
                                  bool report_exec_failure) {
    if (!may_start(LaunchKind::kScript, path, arg1))
        return kLaunchSkipped;
    ChildRequest request;
    request.path = path;
    request.argv[0] = arg0;
    request.argv[1] = arg1;
    request.report_exec_failure = report_exec_failure;
    request.exec_outcome_pipe = true;
    const Child child = effects_.spawn(request);
    if (child.pid < 1) {
        debugf("%s: failed to create new process, quit\n", kProgramName);
        journalf(LOG_ERR, "could not start %s %s: fork failed: %s", path, arg1,
                 strerror(child.error));
        return kLaunchForkFailed;
    }
    pause_after_start();
    report_exec_outcome(path, arg1, child.exec_outcome_fd);
    if (!wait_for(child.pid, steps_for(kScriptWaitLimitSeconds))) {
        abandon(child.pid, path);  // reaped at a later launch or pass
        debugf("%s: script %s still running after %d seconds, not waiting any longer\n",
               kProgramName, path, kScriptWaitLimitSeconds);
        journalf(LOG_ERR, "%s %s still running after %d seconds, no longer waited for", path, arg1,
                 kScriptWaitLimitSeconds);
    }
    return kLaunchStarted;
}

LaunchResult Launcher::run_command(const char* command) {
    if (!may_start(LaunchKind::kCommand, command, ""))
        return kLaunchSkipped;
    const Child child = effects_.spawn(shell_request(command));
    if (child.pid < 1) {
        journalf(LOG_ERR, "could not run %s: fork failed: %s", command, strerror(child.error));
        return kLaunchForkFailed;
    }
    const int limit = command_wait_limit_seconds(command);
    if (!wait_for(child.pid, steps_for(limit))) {
        abandon(child.pid, command);
        debugf("%s: command %s still running after %d seconds, not waiting any longer\n",
               kProgramName, command, limit);
        journalf(LOG_ERR, "%s still running after %d seconds, no longer waited for", command,
                 limit);
    }
    return kLaunchStarted;
}

// Reads until the output ends, the steps are used up or a shutdown request
// comes. Every read counts as a step, whether it found output or waited the
// step out, so a command that drips output is bounded too. Returns the steps
// used; `result` is set when the query was cut short.
long Launcher::read_query_output(const Child& child, long steps, const OutputSink& sink,
                                 QueryResult& result) {
    char buffer[kQueryReadSize];
    for (long step = 0; step < steps; ++step) {
        if (effects_.shutdown_requested()) {
            result = QueryResult::kShutdown;
            return step;
        }
        if (second_begins(step))
            effects_.keep_alive();
        const long got = effects_.read_output(child.output_fd, buffer, sizeof buffer);
        if (got == 0)
            return step + 1;
        if (got > 0)
            sink(buffer, static_cast<std::size_t>(got));
    }
    result = QueryResult::kOverrun;
    return steps;
}

// SIGKILL to the whole group, so that no tool of the pipeline stays behind;
// its shell is reaped at once, or later if even that does not end it.
void Launcher::end_query(const Child& child, const char* label) {
    effects_.kill_group(child.pid);
    if (!wait_for(child.pid, steps_for(kKilledQueryReapLimitSeconds)))
        abandon(child.pid, label);
}

QueryResult Launcher::run_query(const char* label, const char* command, int limit_seconds,
                                const OutputSink& sink) {
    if (!may_start(LaunchKind::kQuery, label, ""))
        return QueryResult::kNotRun;
    ChildRequest request = shell_request(command);
    request.own_process_group = true;
    request.capture_output = true;
    const Child child = effects_.spawn(request);
    if (child.pid < 1) {
        journalf(LOG_ERR, "could not run %s: fork failed: %s", label, strerror(child.error));
        return QueryResult::kNotRun;
    }
    const long steps = steps_for(limit_seconds);
    QueryResult result = QueryResult::kEnded;
    const long used = read_query_output(child, steps, sink, result);
    effects_.close_fd(child.output_fd);
    // The output has ended; the shell may still be running.
    if (result == QueryResult::kEnded && !wait_for(child.pid, steps - used, true))
        result = effects_.shutdown_requested() ? QueryResult::kShutdown : QueryResult::kOverrun;
    if (result == QueryResult::kEnded)
        return result;
    end_query(child, label);
    if (result == QueryResult::kOverrun) {
        debugf("%s: %s still running after %d seconds, its process group killed\n", kProgramName,
               label, limit_seconds);
        journalf(LOG_ERR, "%s still running after %d seconds, process group killed", label,
                 limit_seconds);
    }
    return result;
}

}  // namespace watchdog

int start_manager(int action) {
    char path[1024] = {0};
    snprintf(path, 1023, "%s/script/%s", g_varo_home, "S99MANAGER");
    char argument[128] = {0};
    snprintf(argument, 127, "%s", watchdog::action_word(action));
    return watchdog::launcher_result(
        watchdog::system_launcher().run_script(path, "S99MANAGER", argument, false));
}

int restart_hang_process() {
    char path[1024] = {0};
    snprintf(path, 1023, "%s", "/etc/init.d/rcVaro");
    char argument[128] = {0};
    snprintf(argument, 127, "%s", "restart_others_hang");
    return watchdog::launcher_result(
        watchdog::system_launcher().run_script(path, "rcVaro", argument, true));
}
