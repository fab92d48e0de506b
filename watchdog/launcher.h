// The watchdog's children: the control scripts, the shell commands of the
// supervision loop and the peer-list query, each waited for within its bound
// (launch_bounds.h). The launches go through LauncherEffects, so their
// sequences can be checked against a recording fake without real time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "bounded_wait.h"
#include "formatted_line.h"
#include "launch_bounds.h"
#include "launcher_effects.h"
#include "status_view.h"
#include "wait_watcher.h"

namespace watchdog {

// A journal line that names what a launch does. It is written once the
// child has been created, never for a launch that was skipped or could not
// be started (those have lines of their own).
struct StartedLine {
    int priority = 0;
    const char* text = nullptr;  // none: nothing to write
};

// The action codes of start_manager, each passed to S99MANAGER as its word.
// The loop uses the first two; any other code gives the empty word.
enum ManagerAction : int {
    kManagerStart = 0,    // "start"
    kManagerRestart = 1,  // "restart"
    kManagerStop = 2,     // "stop"
};

// The word that start_manager passes for an action code ("" when unknown).
const char* action_word(int action);

// What a launch did. The first two are the launchers' own results.
enum LaunchResult : int {
    kLaunchForkFailed = 0,  // no child: fork failed, or nothing to run
    kLaunchStarted = 1,     // the child was created and waited for within the bound
    kLaunchSkipped = 2,     // not started: too many copies of it still run
};

// start_manager's and restart_hang_process's result for a launch: 1 when the
// script was started, 0 when it was not (fork failed, or the launch skipped).
int launcher_result(LaunchResult result);

// True while fewer than `cap` abandoned copies of one script or command
// still run.
bool launch_allowed(std::size_t abandoned_copies, std::size_t cap = kMaxAbandonedCopiesPerScript);

// How a query went.
enum class QueryResult {
    kEnded,     // its output was read to the end and the command ended in time
    kOverrun,   // still running at the bound, or printed past the output's
                // limit: its process group was killed
    kShutdown,  // a shutdown request came first: its process group was killed
    kNotRun,    // fork failed, or too many copies of it could not be reaped
};

using OutputSink = std::function<void(const char* bytes, std::size_t count)>;

// Starts the children, waits for them within their bounds, and keeps the
// copies it stopped waiting for until they are reaped.
class Launcher {
  public:
    explicit Launcher(LauncherEffects& effects) : effects_(effects) {}

    // Runs `path` with exactly argv {arg0, arg1}, pauses 2 seconds and waits
    // for it within the scripts' bound; its wait and an overrun count under
    // the operator view's `slot` (kManagerScriptSlot, kRcVaroSlot). Skipped
    // while the cap of abandoned copies of the same path is reached.
    LaunchResult run_script(const char* path, const char* arg0, const char* arg1,
                            bool report_exec_failure, std::size_t slot,
                            const StartedLine& started = {});

    // Runs the row's command through the shell, as system() does, and waits
    // for it within the row's bound; no pause. At the bound it is left
    // running or its process group is killed, as the row says. Skipped while
    // the row's cap of copies left running is reached. A query's row has no
    // command of its own (run_query forms it): no child is created for it,
    // nothing is written, and the result is kLaunchForkFailed's "no child".
    LaunchResult run_command(const CommandRow& row, const StartedLine& started = {});

    // Runs a read-only command through the shell in a process group of its
    // own and hands its output to `sink` as it comes; the row names it and
    // gives its bound. At the bound, past the output's limit, or at a
    // shutdown request, the whole group is killed.
    QueryResult run_query(const CommandRow& row, const char* command, const OutputSink& sink);

    // Whoever hears of the waits from a child's start to its end; none
    // when null.
    void set_wait_watcher(WaitWatcher* watcher) { watcher_ = watcher; }

    // A line in the debug output ("varomgrmon: text") and in the journal.
    void report(int priority, const char* text);

    // Reaps the copies that outlived their bound and have ended since, so
    // that no zombie stays behind. Cheap; the loop may call it every pass.
    void reap_abandoned();
    // Abandoned copies of the script or command `key` still running.
    std::size_t abandoned_copies(const std::string& key) const;
    // Children still running at their bound since the launcher was made, by
    // the operator view's slot.
    void copy_bound_overruns(unsigned long (&counts)[kBoundOverrunSlots]) const;

  private:
    // What a launch starts, for the lines of a skipped launch.
    enum class LaunchKind { kScript, kCommand, kQuery };

    struct Abandoned {
        pid_t pid;
        std::string key;
    };

    bool may_start(LaunchKind kind, const std::string& key, const char* argument, std::size_t cap);
    void announce(const StartedLine& started);
    void pause_after_start();
    void report_exec_outcome(const char* path, const char* arg1, int fd);
    bool wait_for(pid_t pid, BoundedWait& wait, bool stop_on_shutdown = false);
    bool wait_for(pid_t pid, int seconds);
    BoundedWait bounded(int seconds) { return BoundedWait(effects_, seconds, watcher_); }
    void abandon(pid_t pid, const std::string& key);
    QueryResult read_query_output(const Child& child, BoundedWait& wait, const OutputSink& sink,
                                  const char* label);
    void end_group(const Child& child, const char* key);
    void report_group_killed(const char* name, int limit_seconds);
    void report_output_overflow(const char* name);
    void debug(const FormattedLine& line);
    void journal(int priority, const FormattedLine& line);

    LauncherEffects& effects_;
    WaitWatcher* watcher_ = nullptr;
    std::vector<Abandoned> abandoned_;
    unsigned long bound_overruns_[kBoundOverrunSlots] = {};
};

// start_manager and restart_hang_process on the given launcher, with the
// line that names the launch.
LaunchResult launch_manager_script(Launcher& launcher, int action, const StartedLine& started);
LaunchResult launch_restart_hang_process(Launcher& launcher, const StartedLine& started);

// The launcher of the running watchdog, over system_launcher_effects().
Launcher& system_launcher();

}  // namespace watchdog

// ---- the system's own names ----
// Runs S99MANAGER with the action's word, and rcVaro restart_others_hang, on
// system_launcher(): 1 when the script was started, 0 when it was not.
int start_manager(int action);
int restart_hang_process();
