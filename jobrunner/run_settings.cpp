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

// A ranged setting of the "bif" section and the two lines it is logged with.
struct RangedSetting {
    const char* key;
    unsigned max_valid;
    int default_value;
    int RunSettings::*field;
    int invalid_call_site;
    const char* invalid_text;
    int value_call_site;
    const char* value_format;
};

const RangedSetting kFeedbackSettings[] = {
    {"bif_feedback_hour", kLastHour, kDefaultFeedbackHour, &RunSettings::bif_feedback_hour, 245,
     "feedback_bif_hour's value is not valid, use default:5", 249, "feedback_bif_hour is : %d"},
    {"bif_feedback_wday", kLastWeekDay, kDefaultFeedbackWeekDay, &RunSettings::bif_feedback_wday,
     258, "feedback_bif_wday's value is not valid, use default:0", 263,
     "feedback_bif_wday is : %d"},
};

void read_ranged(const char* settings_file, const RangedSetting& row, RunSettings& settings) {
    const CheckedSetting checked = check_setting(read_setting(settings_file, "bif", row.key),
                                                 row.max_valid, row.default_value);
    if (checked.invalid) {
        DebugLogDescription(LOG_LEVEL_INFO, row.invalid_call_site, "main", "%s", row.invalid_text);
    }
    settings.*row.field = checked.value;
    DebugLogDescription(LOG_LEVEL_DETAIL, row.value_call_site, "main", row.value_format,
                        checked.value);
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

    for (const RangedSetting& row : kFeedbackSettings) {
        read_ranged(settings_file, row, settings);
    }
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
