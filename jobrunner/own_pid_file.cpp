// The job runner's own pid file, under the name the product knows it by.
#include "own_pid_file.h"

#include "debug_log.h"
#include "pid_file.h"

bool _writePID(int pid, const char* path) {
    if (varo_write_pid_file(path, pid) != 0) {
        DebugLogDescription(LOG_LEVEL_INFO, 134, "_writePID",
                            "Cannot write pid file, pid=%d, filename=%s", pid, path);
        return false;
    }
    return true;
}
