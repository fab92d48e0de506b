// INI profile readers: one pass over the file per call, nothing cached, so a
// caller always sees the file as it is now.
#include "profile.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr char kBlanks[] = " \t\r\n";

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool same_name(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool is_comment(const std::string& line) {
    return !line.empty() && (line[0] == ';' || line[0] == '#');
}

// Section name of a header line "[name]"; a missing ']' runs to the line end.
std::string section_name(const std::string& line) {
    const size_t close = line.find(']');
    return trimmed(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

// Looks the key up; true and the trimmed value when found.
bool find_value(const char* section, const char* key, const char* path, std::string& value) {
    if (section == nullptr || key == nullptr || path == nullptr) {
        return false;
    }
    std::ifstream file(path);
    std::string raw;
    bool in_section = false;
    while (std::getline(file, raw)) {
        const std::string line = trimmed(raw);
        if (line.empty() || is_comment(line)) {
            continue;
        }
        if (line[0] == '[') {
            in_section = same_name(section_name(line), section);
            continue;
        }
        const size_t equals = line.find('=');
        if (!in_section || equals == std::string::npos) {
            continue;
        }
        const std::string name = trimmed(line.substr(0, equals));
        if (!name.empty() && same_name(name, key)) {
            value = trimmed(line.substr(equals + 1));
            return true;
        }
    }
    return false;
}

}  // namespace

unsigned long GetPrivateProfileString(const char* section, const char* key,
                                      const char* default_value, char* buffer, unsigned long size,
                                      const char* path) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    std::string value;
    if (!find_value(section, key, path, value)) {
        value = default_value != nullptr ? default_value : "";
    }
    // Cut to fit and always terminate, so callers can use the buffer as a text.
    const unsigned long length = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(buffer, value.data(), length);
    buffer[length] = '\0';
    return length;
}

int GetPrivateProfileInt(const char* section, const char* key, int default_value,
                         const char* path) {
    std::string value;
    if (!find_value(section, key, path, value)) {
        return default_value;
    }
    const long number = strtol(value.c_str(), nullptr, 10);
    if (number > INT_MAX) {
        return INT_MAX;
    }
    if (number < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(number);
}
