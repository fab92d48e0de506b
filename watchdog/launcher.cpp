// The control-script launcher and the watchdog's other children: the
// watchdog never starts the manager or the product's services itself, it
// runs their control scripts and waits for them, within a bound.
#include "launcher.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "bounded_wait.h"
#include "debug_output.h"
#include "globals.h"

namespace watchdog {
namespace {

const char kShell[] = "/bin/sh";

ChildRequest shell_request(const char* command) {
    ChildRequest request;
    request.path = kShell;
    request.argv[0] = "sh";
    request.argv[1] = "-c";
    request.argv[2] = command;
    return request;
}

// One launch's wait, told to the watcher from the child's start to the
// launch's end, whichever way it ends.
class WatchedWait {
  public:
    WatchedWait(WaitWatcher* watcher, std::size_t slot) : watcher_(watcher) {
        if (watcher_ != nullptr)
            watcher_->wait_began(slot);
    }
    ~WatchedWait() {
        if (watcher_ != nullptr)
            watcher_->wait_ended();
    }
    WatchedWait(const WatchedWait&) = delete;
    WatchedWait& operator=(const WatchedWait&) = delete;

  private:
    WaitWatcher* watcher_;
};

// The sentences that a debug line and its journal line share, each said
// once; the lines around them differ as they always have.
FormattedLine copies_still_running(std::size_t running) {
    return formatted("%zu copies still running", running);
}

FormattedLine still_running_after(int seconds) {
    return formatted("still running after %d seconds", seconds);
}

FormattedLine printed_past_limit(const char* name) {
    return formatted("%s printed more than %zu bytes", name, kQueryOutputLimitBytes);
}

}  // namespace

const char* action_word(int action) {
    switch (action) {
        case kManagerStart:
            return "start";
        case kManagerRestart:
            return "restart";
        case kManagerStop:
            return "stop";
        default:
            return "";
    }
}

int launcher_result(LaunchResult result) {
    return result == kLaunchStarted ? 1 : 0;
}

bool launch_allowed(std::size_t abandoned_copies, std::size_t cap) {
    return abandoned_copies < cap;
}

void Launcher::debug(const FormattedLine& line) {
    effects_.debug_line(line.text);
}

void Launcher::journal(int priority, const FormattedLine& line) {
    effects_.journal(priority, line.text);
}

void Launcher::report(int priority, const char* text) {
    debug(formatted("%s: %s\n", kProgramName, text));
    effects_.journal(priority, text);
}

void Launcher::announce(const StartedLine& started) {
    if (started.text != nullptr)
        effects_.journal(started.priority, started.text);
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

void Launcher::copy_bound_overruns(unsigned long (&counts)[kBoundOverrunSlots]) const {
    std::copy(std::begin(bound_overruns_), std::end(bound_overruns_), std::begin(counts));
}

void Launcher::abandon(pid_t pid, const std::string& key) {
    abandoned_.push_back(Abandoned{pid, key});
}

// Reaped first, so that a copy that has ended makes room at once.
bool Launcher::may_start(LaunchKind kind, const std::string& key, const char* argument,
                         std::size_t cap) {
    reap_abandoned();
    const std::size_t running = abandoned_copies(key);
    if (launch_allowed(running, cap))
        return true;
    const FormattedLine copies = copies_still_running(running);
    if (kind == LaunchKind::kScript) {
        debug(formatted("%s: script %s: %s, launch skipped\n", kProgramName, key.c_str(),
                        copies.text));
        journal(LOG_ERR, formatted("%s %s not started: %s", key.c_str(), argument, copies.text));
    } else {
        const char* kind_name = kind == LaunchKind::kQuery ? "query" : "command";
        debug(formatted("%s: %s %s: %s, skipped\n", kProgramName, kind_name, key.c_str(),
                        copies.text));
        journal(LOG_ERR, formatted("%s not run: %s", key.c_str(), copies.text));
    }
    return false;
}

// A signal cuts the pause short, as it cuts sleep() short.
void Launcher::pause_after_start() {
    BoundedWait pause = bounded(kScriptPauseSeconds);
    while (!pause.over()) {
        if (!pause.step())
            return;
    }
}

// Waits for this one child, not any child, so that a hung one cannot hold
// the watchdog for ever. A signal cuts one step short and nothing more; a
// shutdown request ends the wait only where asked (a query: nothing is lost
// by it).
bool Launcher::wait_for(pid_t pid, BoundedWait& wait, bool stop_on_shutdown) {
    while (!wait.over()) {
        if (effects_.reap(pid))
            return true;
        if (stop_on_shutdown && effects_.shutdown_requested())
            return false;
        wait.step();
    }
    return effects_.reap(pid);
}

bool Launcher::wait_for(pid_t pid, int seconds) {
    BoundedWait wait = bounded(seconds);
    return wait_for(pid, wait);
}

// A successful exec closes the pipe; a failed one writes its error number
// first. Read to its end, within a bound: on a loaded machine, or after a
// pause that a signal cut short, the exec may not have happened yet.
void Launcher::report_exec_outcome(const char* path, const char* arg1, int fd) {
    if (fd < 0)
        return;
    BoundedWait wait = bounded(kExecOutcomeWaitLimitSeconds);
    int outcome = effects_.exec_outcome(fd);
    while (outcome == kExecOutcomePending && !wait.over()) {
        wait.step();
        outcome = effects_.exec_outcome(fd);
    }
    // Closed before the wait, so that a copy left running does not keep a
    // descriptor of ours open for the length of the bound.
    effects_.close_fd(fd);
    if (outcome > 0)
        journal(LOG_ERR, formatted("could not start %s %s: %s", path, arg1, strerror(outcome)));
}

LaunchResult Launcher::run_script(const char* path, const char* arg0, const char* arg1,
                                  bool report_exec_failure, std::size_t slot,
                                  const StartedLine& started) {
    if (!may_start(LaunchKind::kScript, path, arg1, kMaxAbandonedCopiesPerScript))
        return kLaunchSkipped;
    ChildRequest request;
    request.path = path;
    request.argv[0] = arg0;
    request.argv[1] = arg1;
    request.report_exec_failure = report_exec_failure;
    request.exec_outcome_pipe = true;
    const Child child = effects_.spawn(request);
    if (child.pid < 1) {
        debug(formatted("%s: failed to create new process, quit\n", kProgramName));
        journal(LOG_ERR, formatted("could not start %s %s: fork failed: %s", path, arg1,
                                   strerror(child.error)));
        return kLaunchForkFailed;
    }
    announce(started);
    const WatchedWait watched(watcher_, slot);
    pause_after_start();
    report_exec_outcome(path, arg1, child.exec_outcome_fd);
    if (!wait_for(child.pid, kScriptWaitLimitSeconds)) {
        abandon(child.pid, path);  // reaped at a later launch or pass
        ++bound_overruns_[slot];
        const FormattedLine after = still_running_after(kScriptWaitLimitSeconds);
        debug(formatted("%s: script %s %s, not waiting any longer\n", kProgramName, path,
                        after.text));
        journal(LOG_ERR, formatted("%s %s %s, no longer waited for", path, arg1, after.text));
    }
    return kLaunchStarted;
}

LaunchResult Launcher::run_command(const CommandRow& row, const StartedLine& started) {
    if (row.shell_command == nullptr)
        return kLaunchForkFailed;  // a query's row: no command, so no child
    if (!may_start(LaunchKind::kCommand, row.label, "", row.max_left_running))
        return kLaunchSkipped;
    ChildRequest request = shell_request(row.shell_command);
    request.own_process_group = row.at_bound == AtBound::kEndGroup;
    const Child child = effects_.spawn(request);
    if (child.pid < 1) {
        journal(LOG_ERR,
                formatted("could not run %s: fork failed: %s", row.label, strerror(child.error)));
        return kLaunchForkFailed;
    }
    announce(started);
    const WatchedWait watched(watcher_, overrun_slot(row.command));
    if (wait_for(child.pid, row.limit_seconds))
        return kLaunchStarted;
    if (row.at_bound == AtBound::kEndGroup) {
        end_group(child, row.label);
        report_group_killed(row.label, row.limit_seconds);
        ++bound_overruns_[overrun_slot(row.command)];
        return kLaunchStarted;
    }
    abandon(child.pid, row.label);
    ++bound_overruns_[overrun_slot(row.command)];
    const FormattedLine after = still_running_after(row.limit_seconds);
    debug(formatted("%s: command %s %s, not waiting any longer\n", kProgramName, row.label,
                    after.text));
    journal(LOG_ERR, formatted("%s %s, no longer waited for", row.label, after.text));
    return kLaunchStarted;
}

// Reads until the output ends, the bound comes or a shutdown request. A
// read that found output has not waited: it takes nothing of the bound but
// its time, so a long output is read whole; the output's own limit ends one
// that never stops, also on a clock that stands still.
QueryResult Launcher::read_query_output(const Child& child, BoundedWait& wait,
                                        const OutputSink& sink, const char* label) {
    char buffer[kQueryReadSize];
    std::size_t total = 0;
    while (!wait.over()) {
        if (effects_.shutdown_requested())
            return QueryResult::kShutdown;
        const long got = wait.read(child.output_fd, buffer, sizeof buffer);
        if (got == 0)
            return QueryResult::kEnded;
        if (got < 0)
            continue;
        total += static_cast<std::size_t>(got);
        if (total > kQueryOutputLimitBytes) {
            report_output_overflow(label);
            return QueryResult::kOverrun;
        }
        sink(buffer, static_cast<std::size_t>(got));
    }
    return QueryResult::kOverrun;
}

// SIGKILL to the whole group, so that no program of it stays behind; its
// shell is reaped at once, or later if even that does not end it.
void Launcher::end_group(const Child& child, const char* key) {
    effects_.kill_group(child.pid);
    if (!wait_for(child.pid, kKilledQueryReapLimitSeconds))
        abandon(child.pid, key);
}

void Launcher::report_output_overflow(const char* name) {
    const FormattedLine printed = printed_past_limit(name);
    debug(formatted("%s: %s, its process group killed\n", kProgramName, printed.text));
    journal(LOG_ERR, formatted("%s, process group killed", printed.text));
}

void Launcher::report_group_killed(const char* name, int limit_seconds) {
    const FormattedLine after = still_running_after(limit_seconds);
    debug(formatted("%s: %s %s, its process group killed\n", kProgramName, name, after.text));
    journal(LOG_ERR, formatted("%s %s, process group killed", name, after.text));
}

QueryResult Launcher::run_query(const CommandRow& row, const char* command,
                                const OutputSink& sink) {
    const char* label = row.label;
    const int limit_seconds = row.limit_seconds;
    if (!may_start(LaunchKind::kQuery, label, "", row.max_left_running))
        return QueryResult::kNotRun;
    ChildRequest request = shell_request(command);
    request.own_process_group = true;
    request.capture_output = true;
    const Child child = effects_.spawn(request);
    if (child.pid < 1) {
        journal(LOG_ERR,
                formatted("could not run %s: fork failed: %s", label, strerror(child.error)));
        return QueryResult::kNotRun;
    }
    const WatchedWait watched(watcher_, overrun_slot(row.command));
    BoundedWait wait = bounded(limit_seconds);
    QueryResult result = read_query_output(child, wait, sink, label);
    effects_.close_fd(child.output_fd);
    // The output has ended; the shell may still be running.
    if (result == QueryResult::kEnded && !wait_for(child.pid, wait, true))
        result = effects_.shutdown_requested() ? QueryResult::kShutdown : QueryResult::kOverrun;
    if (result == QueryResult::kEnded)
        return result;
    end_group(child, label);
    // An output past its limit has had a line of its own.
    if (result == QueryResult::kOverrun && wait.over())
        report_group_killed(label, limit_seconds);
    if (result == QueryResult::kOverrun)
        ++bound_overruns_[overrun_slot(row.command)];
    return result;
}

}  // namespace watchdog

namespace watchdog {

LaunchResult launch_manager_script(Launcher& launcher, int action, const StartedLine& started) {
    char path[1024] = {0};
    snprintf(path, 1023, "%s/script/%s", g_varo_home, "S99MANAGER");
    char argument[128] = {0};
    snprintf(argument, 127, "%s", action_word(action));
    return launcher.run_script(path, "S99MANAGER", argument, false, kManagerScriptSlot, started);
}

LaunchResult launch_restart_hang_process(Launcher& launcher, const StartedLine& started) {
    char path[1024] = {0};
    snprintf(path, 1023, "%s", "/etc/init.d/rcVaro");
    char argument[128] = {0};
    snprintf(argument, 127, "%s", "restart_others_hang");
    return launcher.run_script(path, "rcVaro", argument, true, kRcVaroSlot, started);
}

Launcher& system_launcher() {
    static Launcher launcher(system_launcher_effects());
    return launcher;
}

}  // namespace watchdog

int start_manager(int action) {
    return watchdog::launcher_result(
        watchdog::launch_manager_script(watchdog::system_launcher(), action, {}));
}

int restart_hang_process() {
    return watchdog::launcher_result(
        watchdog::launch_restart_hang_process(watchdog::system_launcher(), {}));
}
