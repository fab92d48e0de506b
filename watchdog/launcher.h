// The watchdog's children: the control scripts, the shell commands of the
// supervision loop and the peer-list query. Every wait for one of them has a
// bound; the bounds are all here. The launches go through LauncherEffects, so
// their sequences can be checked against a recording fake without real time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "install_root.h"
#include "varomgrmon.h"

namespace watchdog {

// ---- bounds ----

// Every wait here is counted in steps of a tenth of a second rather than read
// from a clock, so that a faked or frozen clock cannot break a bound.
inline constexpr int kStepsPerSecond = 10;
inline constexpr long kStepNanoseconds = 1000L * 1000 * 1000 / kStepsPerSecond;

// The pause after a control script was started, before it is waited for.
inline constexpr int kScriptPauseSeconds = 2;
// How long a launcher waits for a control script before it stops waiting.
inline constexpr int kScriptWaitLimitSeconds = 300;
// After the pause, how long the launcher waits to learn whether the script's
// program could be run at all; normally it knows at once.
inline constexpr int kExecOutcomeWaitLimitSeconds = 10;

// What becomes of a command still running at its bound.
enum class AtBound {
    kLeaveRunning,  // it may be changing something: left running, its copies capped
    kEndGroup,      // safe to run again: its whole process group is killed
};

// One row of the bound table: a shell command of the supervision loop or a
// query, its bound, what happens at the bound, and how many copies of it may
// be left running (or unreaped) at once.
struct CommandRow {
    const char* text;  // run through the shell; a query's row names the query
    int limit_seconds;
    AtBound at_bound;
    std::size_t max_left_running;
};

// The rows, by name. Callers name the row; no text decides a bound.
enum class Command : int {
    kDisableRcptCheck,
    kKillEuqutil,
    kKillDbMaintain,
    kPeerList,
    kCount,
};
const CommandRow& command_row(Command command);

// The shell commands of the supervision loop, exactly as they are run. Their
// paths are fixed: they do not follow the installation root.
inline constexpr char kDisableRcptCheckCommand[] =
    VARO_DEFAULT_ROOT "/script/postctl.sh disable rcpt_check";
inline constexpr char kKillEuqutilCommand[] = "/usr/bin/killall euqutil";
inline constexpr char kKillDbMaintainCommand[] = "/usr/bin/killall db_maintain";
inline constexpr char kPeerListLabel[] = "peer-list command";

// postctl.sh is one of the product's scripts and gets the scripts' bound.
inline constexpr int kRcptCheckCommandWaitLimitSeconds = kScriptWaitLimitSeconds;
// killall reads the process table and sends a signal: it takes a second at
// most, so ten mean it hangs. Killing it then is safe (it is run again on
// the next pass that needs it) and needed: one left running could still
// kill the euqutil that the restart after it has just started.
inline constexpr int kKillCommandWaitLimitSeconds = 10;

// The peer-list query runs every pass and normally ends within a second. It
// gets a probe's bound: a query still running then has hung, and it must
// not hold the pass, and with it the manager's check, any longer than one
// silent database would. An overrun tells nothing about any database, so
// it changes no count.
inline constexpr int kPeerListWaitLimitSeconds = 10;
// After SIGKILL to a query's process group, how long its shell may take to
// be reaped before it is left to a later reaping.
inline constexpr int kKilledQueryReapLimitSeconds = 1;
// One read of a query's output; every read counts as a step of its bound,
// so a query's output is also bounded (bound in steps times this size).
inline constexpr std::size_t kQueryReadSize = 4096;

// Copies of one control script or command left running past the bound that
// may run at once. A hung script is retried on every pass that needs it, and
// each retry leaves one more copy behind: about 280 a day, enough to use up
// the process ids of a 32-bit host within weeks. The first abandoned copy may
// only be slow (a restart under heavy load); a second one gives the retry a
// chance once whatever held the first is gone. Beyond two, another copy of
// the same hung script would only take process ids.
inline constexpr std::size_t kMaxAbandonedCopiesPerScript = 2;

// A journal line that names what a launch does. It is written once the
// child has been created, never for a launch that was skipped or could not
// be started (those have lines of their own).
struct StartedLine {
    int priority = 0;
    const char* text = nullptr;  // none: nothing to write
};

// ---- effects ----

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
// read_output found nothing within its step.
inline constexpr long kNoOutputYet = -1;

class LauncherEffects {
  public:
    virtual ~LauncherEffects() = default;
    virtual Child spawn(const ChildRequest& request) = 0;
    // Never waits: true when the child has ended and is reaped, or is no
    // longer ours to wait for.
    virtual bool reap(pid_t pid) = 0;
    // One step of a wait; false when a signal cut it short.
    virtual bool sleep_step() = 0;
    // Never waits: kExecOutcomePending, 0 when the program runs (the pipe has
    // ended), else the child's error number.
    virtual int exec_outcome(int fd) = 0;
    // Waits at most one step: bytes read, 0 at the end, or kNoOutputYet.
    virtual long read_output(int fd, char* buffer, std::size_t size) = 0;
    virtual void kill_group(pid_t group) = 0;  // SIGKILL to the whole group
    virtual void close_fd(int fd) = 0;
    virtual bool shutdown_requested() = 0;
    virtual void debug_line(const char* text) = 0;  // debug mode only
    virtual void journal(int priority, const char* text) = 0;
    // Tells an outside supervisor that the watchdog is alive; never waits.
    virtual void keep_alive() = 0;
};

// ---- launcher ----

// The word that start_manager passes for an action code ("" when unknown).
const char* action_word(int action);

// What a launch did. The first two are the launchers' own results.
enum LaunchResult : int {
    kLaunchForkFailed = 0,  // no child: fork failed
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
    kOverrun,   // still running at the bound: its process group was killed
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
    // for it within the scripts' bound. Skipped while the cap of abandoned
    // copies of the same path is reached.
    LaunchResult run_script(const char* path, const char* arg0, const char* arg1,
                            bool report_exec_failure, const StartedLine& started = {});

    // Runs the row's command through the shell, as system() does, and waits
    // for it within the row's bound; no pause. At the bound it is left
    // running or its process group is killed, as the row says. Skipped while
    // the row's cap of copies left running is reached.
    LaunchResult run_command(const CommandRow& row, const StartedLine& started = {});

    // Runs a read-only command through the shell in a process group of its
    // own and hands its output to `sink` as it comes; the row names it and
    // gives its bound. At the bound, or at a shutdown request, the whole
    // group is killed.
    QueryResult run_query(const CommandRow& row, const char* command, const OutputSink& sink);

    // A line in the debug output ("varomgrmon: text") and in the journal.
    void report(int priority, const char* text);

    // Reaps the copies that outlived their bound and have ended since, so
    // that no zombie stays behind. Cheap; the loop may call it every pass.
    void reap_abandoned();
    // Abandoned copies of the script or command `key` still running.
    std::size_t abandoned_copies(const std::string& key) const;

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
    bool wait_for(pid_t pid, long steps, bool stop_on_shutdown = false);
    void abandon(pid_t pid, const std::string& key);
    bool step_and_ping(long step);
    long read_query_output(const Child& child, long steps, const OutputSink& sink,
                           QueryResult& result);
    void end_group(const Child& child, const char* key);
    void report_group_killed(const char* name, int limit_seconds);
    void debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void journalf(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

    LauncherEffects& effects_;
    std::vector<Abandoned> abandoned_;
};

// start_manager and restart_hang_process on the given launcher, with the
// line that names the launch.
LaunchResult launch_manager_script(Launcher& launcher, int action, const StartedLine& started);
LaunchResult launch_restart_hang_process(Launcher& launcher, const StartedLine& started);

// The real processes, pipes and clock; the journal and the keep-alive.
LauncherEffects& system_launcher_effects();
// The launcher of the running watchdog, over those effects.
Launcher& system_launcher();

}  // namespace watchdog
