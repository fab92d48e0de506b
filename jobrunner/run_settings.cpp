// The four run settings of the job runner, read from the installation's
// settings file, converted and range-checked.
#include "run_settings.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "debug_log.h"
#include "decimal.h"
#include "ini_reader.h"

namespace jobrunner {

namespace {

constexpr size_t kSettingsPathBufferSize = 1024;
constexpr size_t kSettingsPathLimit = 1023;
constexpr size_t kPidPathBufferSize = 512;
constexpr size_t kPidPathLimit = 511;

constexpr unsigned kLastHour = 23;
constexpr unsigned kLastWeekDay = 6;
constexpr int kDefaultRestartHour = 23;
constexpr int kDefaultFeedbackHour = 5;
constexpr int kDefaultFeedbackWeekDay = 0;

std::string read_setting(const char* settings_file, const char* section, const char* key) {
    std::string text;
    get_ini_item(settings_file, section, key, text);
    return text;
}

}  // namespace

int clamped_decimal(const std::string& text) {
    return varo_clamped_decimal(text.c_str());
}

CheckedSetting check_setting(const std::string& text, unsigned max_valid, int default_value) {
    if (text.empty()) {
        return {default_value, false};
    }
    int number = clamped_decimal(text);
    // Taken as unsigned, every negative number is out of range too.
    if (static_cast<unsigned>(number) > max_valid) {
        return {default_value, true};
    }
    return {number, false};
}

int restart_hour_from(const std::string& text) {
    return check_setting(text, kLastHour, kDefaultRestartHour).value;
}

bool feedback_enable_from(const std::string& text) {
    return !(text == "no" || text == "disable" || text == "0");
}

RunSettings read_run_settings(const char* settings_file) {
    RunSettings settings;
    settings.mgr_restart_hour =
        restart_hour_from(read_setting(settings_file, "varo_manager", "mgr_restart_hour"));
    DebugLogDescription(LOG_LEVEL_INFO, 221, "main", "mgr_restart_hour = %d",
                        settings.mgr_restart_hour);

    settings.bif_feedback_enable =
        feedback_enable_from(read_setting(settings_file, "bif", "bif_feedback_enable"));
    DebugLogDescription(LOG_LEVEL_DETAIL, 236, "main", "bif_feedback_enable is : %d",
                        settings.bif_feedback_enable ? 1 : 0);

    CheckedSetting hour = check_setting(read_setting(settings_file, "bif", "bif_feedback_hour"),
                                        kLastHour, kDefaultFeedbackHour);
    if (hour.invalid) {
        DebugLogDescription(LOG_LEVEL_INFO, 245, "main",
                            "feedback_bif_hour's value is not valid, use default:5");
    }
    settings.bif_feedback_hour = hour.value;
    DebugLogDescription(LOG_LEVEL_DETAIL, 249, "main", "feedback_bif_hour is : %d", hour.value);

    CheckedSetting wday = check_setting(read_setting(settings_file, "bif", "bif_feedback_wday"),
                                        kLastWeekDay, kDefaultFeedbackWeekDay);
    if (wday.invalid) {
        DebugLogDescription(LOG_LEVEL_INFO, 258, "main",
                            "feedback_bif_wday's value is not valid, use default:0");
    }
    settings.bif_feedback_wday = wday.value;
    DebugLogDescription(LOG_LEVEL_DETAIL, 263, "main", "feedback_bif_wday is : %d", wday.value);
    return settings;
}

std::string settings_file_path(const std::string& root) {
    char path[kSettingsPathBufferSize] = {};
    snprintf(path, kSettingsPathLimit, "%s/config/varo.ini", root.c_str());
    return path;
}

std::string pid_file_path(const std::string& root) {
    char path[kPidPathBufferSize] = {};
    snprintf(path, kPidPathLimit, "%s/bin/%s.pid", root.c_str(), g_FunctionName);
    return path;
}

}  // namespace jobrunner
