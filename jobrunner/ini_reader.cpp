// Reads one value from an INI-style settings file. Every call opens the file,
// scans it from the top and closes it; nothing is cached between calls.
#include "ini_reader.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "debug_log.h"
#include "safe_file.h"

namespace jobrunner {

namespace {

// One read takes at most 4094 characters; a longer line comes in pieces, each
// handled as a line of its own.
constexpr size_t kLineBufferSize = 4096;
constexpr int kLineReadLimit = 4095;

// Only these bytes count as white space, whatever the locale says.
bool is_ini_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skip_ini_space(const char* text) {
    while (is_ini_space(*text)) {
        ++text;
    }
    return text;
}

bool is_section_header(const char* bracket, const char* section) {
    size_t length = strlen(section);
    return strncmp(bracket + 1, section, length) == 0 && bracket[1 + length] == ']';
}

// The item's value with trailing white space removed; empty when the line
// holds nothing after the key and its separators.
std::string item_value(const char* after_key) {
    const char* start = after_key;
    while (*start != '\0' && (is_ini_space(*start) || *start == '=')) {
        ++start;
    }
    size_t length = strlen(start);
    while (length > 0 && is_ini_space(start[length - 1])) {
        --length;
    }
    return std::string(start, length);
}

enum class LineKind { kBlank, kWantedHeader, kOtherBracket, kText };

LineKind classify_line(const char* first, const char* section) {
    if (*first == '\0') {
        return LineKind::kBlank;
    }
    if (*first == '[') {
        if (is_section_header(first, section)) {
            return LineKind::kWantedHeader;
        }
        if (strchr(first, ']') != nullptr) {
            return LineKind::kOtherBracket;
        }
    }
    return LineKind::kText;
}

// Null when the text does not start with the key followed by "=" or white
// space; otherwise the position right after the key.
const char* after_matching_key(const char* first, const char* key) {
    size_t length = strlen(key);
    if (strncmp(first, key, length) != 0) {
        return nullptr;
    }
    char next = first[length];
    return (next == '=' || is_ini_space(next)) ? first + length : nullptr;
}

}  // namespace

}  // namespace jobrunner

void get_ini_item(const char* file, const char* section, const char* key, std::string& value) {
    using jobrunner::LineKind;
    // Only a regular file is read, and only its first VARO_INPUT_READ_LIMIT
    // bytes: a FIFO, a device or an endless file counts as one that cannot
    // be opened or ends there.
    FILE* in = varo_open_input_stream(file);
    if (in == nullptr) {
        DebugLogDescription(LOG_LEVEL_INFO, 148, "get_ini_item", "Cannot open file: %s", file);
        return;
    }
    char line[jobrunner::kLineBufferSize];
    memset(line, 0, sizeof line);
    bool in_section = false;
    // A read error ends the scan just like the end of the file.
    while (fgets(line, jobrunner::kLineReadLimit, in) != nullptr) {
        const char* first = jobrunner::skip_ini_space(line);
        LineKind kind = jobrunner::classify_line(first, section);
        if (kind == LineKind::kBlank) {
            continue;
        }
        if (kind == LineKind::kWantedHeader || kind == LineKind::kOtherBracket) {
            // Any other bracketed name ends the wanted section.
            in_section = (kind == LineKind::kWantedHeader);
            continue;
        }
        const char* after_key = in_section ? jobrunner::after_matching_key(first, key) : nullptr;
        if (after_key == nullptr) {
            continue;
        }
        // The first matching item ends the search, even with an empty value.
        std::string found = jobrunner::item_value(after_key);
        if (!found.empty()) {
            value = found;
        }
        break;
    }
    fclose(in);
}
