// The job runner's INI item reader and the run settings over arbitrary file
// bytes: a value that is found holds at most 4094 characters, no line break,
// no blank or "=" in front and no blank behind, and equals what an
// independent reading of the file gives; an item not found leaves the
// caller's value alone; the four run settings always lie in their ranges and
// follow from the items read.
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "run_setup.h"
#include "varotasks.h"

namespace {

// One fgets of at most 4094 characters is one line.
constexpr size_t kFgetsSize = 4095;
constexpr size_t kLongestValue = 4094;
const std::string kIniSpace = " \t\n\v\f\r";

struct Item {
    const char* section;
    const char* key;
};

const Item kItems[] = {
    {"varo_manager", "mgr_restart_hour"},
    {"bif", "bif_feedback_enable"},
    {"bif", "bif_feedback_hour"},
    {"bif", "bif_feedback_wday"},
    {"bif", "bif"},
};

// The value of the first item line of the key inside the section, or none
// when there is no such line or its value is empty.
std::optional<std::string> expected_item(const std::vector<std::string>& lines,
                                         const std::string& section, const std::string& key) {
    bool inside = false;
    for (const std::string& line : lines) {
        const size_t first = line.find_first_not_of(kIniSpace);
        if (first == std::string::npos) {
            continue;
        }
        const std::string text = line.substr(first);
        if (text[0] == '[') {
            const bool header = text.compare(1, section.size(), section) == 0 &&
                                text.size() > section.size() + 1 && text[section.size() + 1] == ']';
            if (header || text.find(']') != std::string::npos) {
                inside = header;
                continue;
            }
        }
        if (!inside || text.size() <= key.size() || text.compare(0, key.size(), key) != 0 ||
            (text[key.size()] != '=' && kIniSpace.find(text[key.size()]) == std::string::npos)) {
            continue;
        }
        const size_t start = text.find_first_not_of(kIniSpace + "=", key.size());
        if (start == std::string::npos) {
            return std::nullopt;
        }
        return text.substr(start, text.find_last_not_of(kIniSpace) - start + 1);
    }
    return std::nullopt;
}

void check_value_shape(const std::string& value) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(value.size() <= kLongestValue);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    FUZZ_CHECK(value.find('\0') == std::string::npos);
    FUZZ_CHECK(kIniSpace.find(value.front()) == std::string::npos && value.front() != '=');
    FUZZ_CHECK(kIniSpace.find(value.back()) == std::string::npos);
}

// A number setting: absent gives the default, out of 0..last gives it too.
int expected_number(const std::optional<std::string>& value, int last, int default_value) {
    if (!value) {
        return default_value;
    }
    const int32_t number = fuzz::decimal_clamped_to_int32(value->c_str());
    return number >= 0 && number <= last ? number : default_value;
}

const std::string& settings_path() {
    static const std::string path = [] {
        // The messages of the settings go nowhere; only the values count here.
        strncpy(log_path, "/dev/null", sizeof log_path - 1);
        return fuzz::scratch_folder() + "/varo.ini";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    fuzz::write_file(settings_path(), file);
    const std::vector<std::string> lines = fuzz::fgets_pieces(file, kFgetsSize);

    std::optional<std::string> found[sizeof kItems / sizeof kItems[0]];
    for (size_t i = 0; i < sizeof kItems / sizeof kItems[0]; ++i) {
        const char kUntouched[] = "caller's own value";
        std::string value = kUntouched;
        get_ini_item(settings_path().c_str(), kItems[i].section, kItems[i].key, value);
        found[i] = expected_item(lines, kItems[i].section, kItems[i].key);
        FUZZ_CHECK(value == (found[i] ? *found[i] : kUntouched));
        if (found[i]) {
            check_value_shape(value);
        }
    }

    const jobrunner::RunSettings settings = jobrunner::read_run_settings(settings_path().c_str());
    FUZZ_CHECK(settings.mgr_restart_hour >= 0 && settings.mgr_restart_hour <= 23);
    FUZZ_CHECK(settings.bif_feedback_hour >= 0 && settings.bif_feedback_hour <= 23);
    FUZZ_CHECK(settings.bif_feedback_wday >= 0 && settings.bif_feedback_wday <= 6);
    FUZZ_CHECK(settings.mgr_restart_hour == expected_number(found[0], 23, 23));
    const bool switched_off =
        found[1] && (*found[1] == "no" || *found[1] == "disable" || *found[1] == "0");
    FUZZ_CHECK(settings.bif_feedback_enable == !switched_off);
    FUZZ_CHECK(settings.bif_feedback_hour == expected_number(found[2], 23, 5));
    FUZZ_CHECK(settings.bif_feedback_wday == expected_number(found[3], 6, 0));
    return 0;
}
