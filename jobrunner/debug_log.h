// Helpers behind the job runner's debug log, split out so that the file name
// and the line layout can be checked for any date and time.
#pragma once

#include <time.h>

#include <string>

// ---- the log under the names the product knows it by ----
enum LOG_LEVEL { LOG_LEVEL_INFO = 0, LOG_LEVEL_DETAIL = 1 };
extern char log_path[1024];
extern char g_FunctionName[10];  // "varotasks"
int DebugLogInit();
int DebugLogDescription(LOG_LEVEL level, int call_site, const char* function_name,
                        const char* format, ...) __attribute__((format(printf, 4, 5)));

namespace jobrunner {

// Month, day, hour, minute, second, function name, message, call-site number.
constexpr char kLogLineFormat[] = "[%02u/%02u %02u:%02u:%02u]: [varotasks: %s] %s (%d)\n";

// An empty line, 82 hyphens and (through the "%s\n" it is written with) one
// more empty line: marks where a later run of the same day begins.
constexpr char kLogSeparator[] =
    "\n----------------------------------------------------------------------------------\n";

// The root the log lives under: VARO_HOME, or the product's default root.
const char* debug_log_root();

// Writes the day's log file name for root into out (1024 bytes, at most 1022
// characters); a null date gives the file of 1 January 1970.
void format_log_file_name(char* out, const char* root, const struct tm* date);

// One log line, exactly as it is appended to the file.
std::string format_log_line(const struct tm& when, const char* function_name, const char* message,
                            int call_site);

}  // namespace jobrunner
