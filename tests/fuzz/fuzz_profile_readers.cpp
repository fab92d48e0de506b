// The common library's profile readers over arbitrary file bytes, against a
// model of their matching rules written apart from them: lines end at a
// newline, only the first 4095 bytes of a line count and a zero byte ends its
// text; blanks (space, tab, carriage return) are trimmed around everything;
// whole lines starting with ';' or '#' are comments; a header's name runs to
// its first ']'; section and key names match without regard to ASCII letter
// case; a key line splits at its first '=' and needs a key; the first match
// in file order wins, and a section may come back later in the file. The
// string reader gives the model's value (or the default) cut to fit an
// exactly sized buffer, always terminated; the integer reader gives the
// clamped decimal reading of that value, or its default.
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "profile.h"

namespace {

// The bytes of a line that count; the rest of a longer line is dropped.
constexpr size_t kLongestLine = 4095;
// A stretched input repeats one of its bytes 4080 to 4111 times, so that
// short inputs reach lines on either side of the cut.
constexpr size_t kStretch = 4080;
const char kBlanks[] = " \t\r";
constexpr size_t kLongestName = 7;

struct Lookup {
    std::string section;
    std::string key;
};

// The names the watchdog asks for, in other letter cases too.
const Lookup kLookups[] = {
    {"VARO", "Servername"},
    {"VARO", "Port"},
    {"varo", "port"},
    {"ODBC Data Sources", "VARO"},
};

const char kLongDefault[] =
    "a default longer than any buffer the readers are given here, so it is cut as well";

const std::string& profile_path() {
    static const std::string path = fuzz::scratch_folder() + "/odbc.ini";
    return path;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The texts of the file's lines as the readers see them. A last line without
// a newline counts when it holds any byte.
std::vector<std::string> model_lines(const std::string& file) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        if (end == std::string::npos) {
            end = file.size();
        }
        std::string line = file.substr(start, end - start).substr(0, kLongestLine);
        lines.push_back(line.substr(0, line.find('\0')));
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> model_value(const std::vector<std::string>& lines,
                                       const Lookup& lookup) {
    bool inside = false;
    for (const std::string& line : lines) {
        // The newline is gone already; blanks also go from the line's ends.
        const std::string text = trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') {
            continue;
        }
        if (text[0] == '[') {
            const size_t close = text.find(']', 1);
            const std::string name = text.substr(1, close == std::string::npos ? close : close - 1);
            inside = same_name(trim(name), lookup.section);
            continue;
        }
        const size_t equals = text.find('=');
        if (!inside || equals == std::string::npos) {
            continue;
        }
        const std::string name = trim(text.substr(0, equals));
        if (!name.empty() && same_name(name, lookup.key)) {
            return trim(text.substr(equals + 1));
        }
    }
    return std::nullopt;
}

// Names of up to 7 bytes from the input, cut at a zero byte as a C text is.
std::string name_from(fuzz::Bytes& bytes) {
    const std::string name = bytes.take(bytes.next() % (kLongestName + 1));
    return name.substr(0, name.find('\0'));
}

// The file's bytes; from a first byte of 0xC0 or more, the byte at a place the
// input names is repeated around 4080 to 4111 times.
std::string file_from(fuzz::Bytes& bytes, bool stretched) {
    if (!stretched) {
        return bytes.rest();
    }
    const size_t length = kStretch + bytes.next() % 32;
    const size_t at = bytes.next();
    std::string file = bytes.rest();
    if (at < file.size()) {
        file.insert(at, length, file[at]);
    }
    return file;
}

// The string reader into an exactly sized heap buffer: one byte more would be
// out of bounds.
std::string read_string(const Lookup& lookup, const char* default_value, unsigned long size) {
    std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
    memset(buffer.get(), 'x', size);
    const unsigned long length =
        GetPrivateProfileString(lookup.section.c_str(), lookup.key.c_str(), default_value,
                                buffer.get(), size, profile_path().c_str());
    if (size == 0) {
        FUZZ_CHECK(length == 0);
        return "";
    }
    FUZZ_CHECK(length <= size - 1);
    FUZZ_CHECK(buffer[length] == '\0');
    return std::string(buffer.get(), length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes bytes(data, size);
    const uint8_t first = bytes.next();
    const unsigned long buffer_size = first % 65;
    const uint8_t choice = bytes.next();
    Lookup lookup = kLookups[choice % (sizeof kLookups / sizeof kLookups[0])];
    if ((choice & 0x40) != 0) {
        lookup.section = name_from(bytes);
        lookup.key = name_from(bytes);
    }
    const char* default_value = (choice & 0x80) != 0 ? kLongDefault : "";
    const std::string file = file_from(bytes, first >= 0xC0);
    fuzz::write_file(profile_path(), file);

    const std::optional<std::string> value = model_value(model_lines(file), lookup);
    const std::string expected = value ? *value : default_value;

    // In full, with room for any value: exactly the model's.
    FUZZ_CHECK(read_string(lookup, default_value, file.size() + sizeof kLongDefault + 1) ==
               expected);
    // Cut to the buffer's size.
    FUZZ_CHECK(read_string(lookup, default_value, buffer_size) ==
               expected.substr(0, buffer_size == 0 ? 0 : buffer_size - 1));

    // Without a buffer nothing is written and nothing returned.
    FUZZ_CHECK(GetPrivateProfileString(lookup.section.c_str(), lookup.key.c_str(), "A", nullptr, 16,
                                       profile_path().c_str()) == 0);

    const int number = GetPrivateProfileInt(lookup.section.c_str(), lookup.key.c_str(), -7,
                                            profile_path().c_str());
    FUZZ_CHECK(number == (value ? fuzz::decimal_clamped_to_int32(value->c_str()) : -7));
    return 0;
}
