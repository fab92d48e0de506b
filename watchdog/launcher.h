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

// Runs `path` with exactly argv {arg0, arg1}, pauses 2 seconds and waits for
// it within the bound. 1 when the child was created, 0 when fork failed.
// With report_exec_failure the child prints why the program could not run.
int launch_script(const char* path, const char* arg0, const char* arg1, bool report_exec_failure);

// Reaps the scripts that outlived the bound and have ended since, so that no
// zombie stays behind. Cheap; the supervision loop may call it once per pass.
void reap_stray_scripts();
std::size_t stray_script_count();

}  // namespace watchdog
