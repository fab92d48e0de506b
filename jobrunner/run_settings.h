// What one run of the job runner starts from: its four settings, read from the
// installation's settings file, converted and range-checked, and the fields of
// its local time that the schedule uses.
#pragma once

#include <string>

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
};

// A setting after conversion and range test.
struct CheckedSetting {
    int value;
    bool invalid;  // present but out of range: the default was taken
};

// Decimal text to int: leading digits only, clamped to the int32 range, so
// that 32-bit and 64-bit builds read a number alike.
int clamped_decimal(const std::string& text);
// An empty text (absent item) gives the default without complaint; a number
// outside 0..max_valid (negative ones included) gives the default, flagged.
CheckedSetting check_setting(const std::string& text, unsigned max_valid, int default_value);
int restart_hour_from(const std::string& text);
bool feedback_enable_from(const std::string& text);

// Reads and logs the four run settings from the settings file.
RunSettings read_run_settings(const char* settings_file);

// "%s/config/varo.ini", at most 1022 characters.
std::string settings_file_path(const std::string& root);
// "%s/bin/varotasks.pid", at most 510 characters.
std::string pid_file_path(const std::string& root);

}  // namespace jobrunner
