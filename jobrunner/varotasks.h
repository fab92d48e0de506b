// varotasks: the hourly maintenance job runner. Process-wide state and the
// operations of one run, under the names the rest of the product knows them by.
#pragma once

#include <string>

// ---- debug log (debug_log.cpp) ----
enum LOG_LEVEL { LOG_LEVEL_INFO = 0, LOG_LEVEL_DETAIL = 1 };
extern char log_path[1024];
extern char g_FunctionName[10];  // "varotasks"
int DebugLogInit();
int DebugLogDescription(LOG_LEVEL level, int call_site, const char* function_name,
                        const char* format, ...) __attribute__((format(printf, 4, 5)));

// ---- INI item reader (ini_reader.cpp) ----
void get_ini_item(const char* file, const char* section, const char* key, std::string& value);

// ---- run set-up (run_setup.cpp) ----
bool _writePID(int pid, const char* path);

namespace jobrunner {

// The four run settings, already converted and range-checked.
struct RunSettings {
    int mgr_restart_hour = 23;
    bool bif_feedback_enable = true;
    int bif_feedback_hour = 5;
    int bif_feedback_wday = 0;
};

// The fields of the run's local time that the schedule uses.
struct RunTime {
    int mday = 1;  // 1..31
    int wday = 0;  // 0..6, Sunday = 0
    int hour = 0;  // 0..23
    int min = 0;   // 0..59
    int sec = 0;   // 0..60
    long day = 0;  // the local date as a day number (jobrunner::local_day_number)
};

// The maintenance schedule (schedule.cpp): launches the hour jobs, then works
// through the hour's remaining five-minute slots. Ends the process with
// status 255 when the local time cannot be had between slots.
void run_maintenance_schedule(const std::string& root, const RunSettings& settings,
                              const RunTime& time);

}  // namespace jobrunner
