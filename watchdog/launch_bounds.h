// The bounds of the watchdog's children: the control scripts, the shell
// commands of the supervision loop and the peer-list query. Every wait for
// one of them has a bound; the bounds are all here, and each command's is a
// row of one table.
#pragma once

#include <cstddef>

#include "install_root.h"

namespace watchdog {

// Every wait here ends at a deadline read from the monotonic clock, so that
// a signal that cuts a step short neither shortens nor stretches it. It is
// waited out in steps of a tenth of a second, and the steps that ran whole
// are counted as well: a clock that stands still still meets the bound.
inline constexpr int kStepsPerSecond = 10;
inline constexpr long kStepMilliseconds = 1000 / kStepsPerSecond;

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

// The rows, by name. Callers name the row; no text decides a bound.
enum class Command : int {
    kDisableRcptCheck,
    kKillEuqutil,
    kKillDbMaintain,
    kPeerList,
    kCount,
};

// One row of the bound table: a shell command of the supervision loop or a
// query, its bound, what happens at the bound, and how many copies of it may
// be left running (or unreaped) at once.
struct CommandRow {
    Command command;
    // What the lines call it, and what its copies left running are counted
    // under: a command's own text, or a query's name.
    const char* label;
    // Run through the shell as it stands; none for a query, whose command
    // is formed when it runs.
    const char* shell_command;
    int limit_seconds;
    AtBound at_bound;
    std::size_t max_left_running;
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
// One read of a query's output. A read that found output has not waited,
// so it is no step of the bound: a long output is read whole within it.
inline constexpr std::size_t kQueryReadSize = 4096;
// A query's output, at most. A peer list is a few lines; a megabyte (some
// 65,000 addresses) is no list but a fault, and what is kept of it must not
// grow with it. A query that prints more is ended as one that overran its
// bound, also on a clock that stands still.
inline constexpr std::size_t kQueryOutputLimitBytes = 1024 * 1024;

// Copies of one control script or command left running past the bound that
// may run at once. A hung script is retried on every pass that needs it, and
// each retry leaves one more copy behind: about 280 a day, enough to use up
// the process ids of a 32-bit host within weeks. The first abandoned copy may
// only be slow (a restart under heavy load); a second one gives the retry a
// chance once whatever held the first is gone. Beyond two, another copy of
// the same hung script would only take process ids.
inline constexpr std::size_t kMaxAbandonedCopiesPerScript = 2;

}  // namespace watchdog
