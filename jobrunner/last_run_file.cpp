// A delayed task's last-run file.
#include "last_run_file.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "pid_text.h"
#include "safe_file.h"

namespace jobrunner {

void format_last_run_path(const char* root, const char* task_name, char* buffer) {
    memset(buffer, 0, kPathBufferSize);
    snprintf(buffer, kPathBufferSize - 1, "%s/bin/%s_last.pid", root, task_name);
}

int read_last_run_pid(const char* path) {
    char text[kPidTextBufferSize];
    varo_read_input(path, text, sizeof text);
    return old_pid_from_text(text);
}

bool last_run_is_recent(time_t mtime, time_t now) {
    // Compared as the 32-bit clock values the appliance keeps; the sum wraps
    // rather than overflowing.
    int32_t deadline = static_cast<int32_t>(static_cast<uint32_t>(mtime) + kRecentRunSeconds);
    return deadline >= static_cast<int32_t>(now);
}

}  // namespace jobrunner
