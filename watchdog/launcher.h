// Helpers behind the control-script launcher: the action words, the launch
// itself with its bounded wait, and the scripts left running past the bound.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "varomgrmon.h"

namespace watchdog {

// How long a launcher waits for a control script before it stops waiting.
inline constexpr int kScriptWaitLimitSeconds = 300;
// The bound in use; tests lower it to show a hung script.
extern int g_script_wait_limit_seconds;

// The word that start_manager passes for an action code ("" when unknown).
const char* action_word(int action);

// Copies of one control script left running past the bound that may run at
// once. A hung script is retried on every pass that needs it, and each retry
// leaves one more copy behind: about 280 a day, enough to use up the process
// ids of a 32-bit host within weeks. The first abandoned copy may only be
// slow (a restart under heavy load); a second one gives the retry a chance
// once whatever held the first is gone. Beyond two, another copy of the same
// hung script would only take process ids.
inline constexpr std::size_t kMaxAbandonedCopiesPerScript = 2;

// What launch_script did. The first two are the launchers' own results.
enum LaunchResult : int {
    kLaunchForkFailed = 0,  // no child: fork failed
    kLaunchStarted = 1,     // the child was created, paused for and waited for
    kLaunchSkipped = 2,     // not started: too many copies of it still run
};

// True while fewer than the cap of abandoned copies of one script still run.
bool launch_allowed(std::size_t abandoned_copies);

// Runs `path` with exactly argv {arg0, arg1}, pauses 2 seconds and waits for
// it within the bound. Reaps ended copies first, and skips the launch while
// the cap of abandoned copies of the same path is reached.
// With report_exec_failure the child prints why the program could not run.
LaunchResult launch_script(const char* path, const char* arg0, const char* arg1,
                           bool report_exec_failure);

// start_manager's and restart_hang_process's result for a launch: 1 when the
// script was started, 0 when it was not (fork failed, or the launch skipped).
int launcher_result(LaunchResult result);

// Reaps the scripts that outlived the bound and have ended since, so that no
// zombie stays behind. Cheap; the supervision loop may call it once per pass.
void reap_stray_scripts();
// Abandoned copies still running: of every script, or of the one at `path`.
std::size_t stray_script_count();
std::size_t stray_script_count(const char* path);

}  // namespace watchdog
