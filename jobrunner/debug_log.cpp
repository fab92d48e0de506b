// The job runner's daily debug log: one plain-text file per day below the
// installation's log directory, one line per message, opened and closed for
// every line so that nothing stays open between messages.
#include "debug_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "install_root.h"
#include "local_time.h"
#include "safe_file.h"

char log_path[1024];
char g_FunctionName[10] = "varotasks";

namespace jobrunner {

namespace {

// A message is cut to 4094 characters; a longer one would only bloat the log.
constexpr size_t kMessageBufferSize = 4096;
constexpr size_t kMessageLimit = 4095;
constexpr size_t kLogPathLimit = 1023;

bool read_local_time(struct tm* out) {
    return varo_local_time(out) != 0;
}

// Whether the opened file already held bytes. Decided from the descriptor
// itself, so that a run starting at the same moment cannot make us empty it.
bool holds_bytes(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && status.st_size > 0;
}

}  // namespace

const char* debug_log_root() {
    return varo_installation_root();
}

void format_log_file_name(char* out, const char* root, const struct tm* date) {
    if (date != nullptr) {
        snprintf(out, kLogPathLimit, "%s/log/varotasks.debug.%i%02i%02i.0001", root,
                 date->tm_year + 1900, date->tm_mon + 1, date->tm_mday);
    } else {
        snprintf(out, kLogPathLimit, "%s/log/varotasks.debug.19700101.0001", root);
    }
}

std::string format_log_line(const struct tm& when, const char* function_name, const char* message,
                            int call_site) {
    auto month = static_cast<unsigned>(when.tm_mon + 1);
    auto day = static_cast<unsigned>(when.tm_mday);
    auto hour = static_cast<unsigned>(when.tm_hour);
    auto minute = static_cast<unsigned>(when.tm_min);
    auto second = static_cast<unsigned>(when.tm_sec);
    int length = snprintf(nullptr, 0, kLogLineFormat, month, day, hour, minute, second,
                          function_name, message, call_site);
    if (length < 0) {
        return std::string();
    }
    std::string line(static_cast<size_t>(length) + 1, '\0');
    snprintf(&line[0], line.size(), kLogLineFormat, month, day, hour, minute, second, function_name,
             message, call_site);
    line.resize(static_cast<size_t>(length));
    return line;
}

}  // namespace jobrunner

int DebugLogInit() {
    const char* root = jobrunner::debug_log_root();
    struct tm today;
    bool have_date = jobrunner::read_local_time(&today);
    jobrunner::format_log_file_name(log_path, root, have_date ? &today : nullptr);

    // A new day's file starts empty; a later run of the same day marks where
    // its own lines begin. Only ever appended to, never through a link.
    int fd = varo_open_output(log_path, VARO_OUTPUT_APPEND, 0);
    if (fd < 0) {
        return -1;
    }
    if (jobrunner::holds_bytes(fd)) {
        dprintf(fd, "%s\n", jobrunner::kLogSeparator);
    }
    close(fd);
    return 0;
}

// The level is accepted for the callers' sake only: every message is written.
int DebugLogDescription(LOG_LEVEL /*level*/, int call_site, const char* function_name,
                        const char* format, ...) {
    if (function_name == nullptr || format == nullptr) {
        return -1;
    }
    if (log_path[0] == '\0') {
        DebugLogInit();
    }
    char message[jobrunner::kMessageBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(message, jobrunner::kMessageLimit, format, args);
    va_end(args);

    struct tm now;
    if (!jobrunner::read_local_time(&now)) {
        return -1;
    }
    FILE* file = varo_open_output_stream(log_path, VARO_OUTPUT_APPEND);
    if (file == nullptr) {
        return -1;
    }
    std::string line = jobrunner::format_log_line(now, function_name, message, call_site);
    fputs(line.c_str(), file);
    fclose(file);
    return 0;
}
