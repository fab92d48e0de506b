// A delayed task's last-run file: where it lies, the pid it names, and
// whether the run it records counts as recent.
#pragma once

#include <time.h>

namespace jobrunner {

constexpr int kPathBufferSize = 1024;
constexpr int kRecentRunSeconds = 36000;

// "<root>/bin/<task>_last.pid" into `buffer` (kPathBufferSize bytes).
void format_last_run_path(const char* root, const char* task_name, char* buffer);

// The pid in a last-run file; 0 when the file cannot be opened or holds no
// positive number. Read like the runner's own pid file: leading digits,
// clamped to the int32 range, so that "4294967297" can never come out as 1.
int read_last_run_pid(const char* path);

// True when a run whose last-run file has `mtime` counts as recent at `now`.
bool last_run_is_recent(time_t mtime, time_t now);

}  // namespace jobrunner
