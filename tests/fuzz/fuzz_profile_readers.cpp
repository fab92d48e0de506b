// The common library's profile readers over arbitrary file bytes: the string
// reader never writes past an exactly sized buffer, always terminates it,
// returns at most size - 1, and gives the same text at every size (cut to
// fit); the integer reader gives the clamped strtol of that text, or its
// default when the key is absent.
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "profile.h"

namespace {

struct Lookup {
    const char* section;
    const char* key;
};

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

// The value at full length: the buffer holds the whole file and more.
std::string full_text(const Lookup& lookup, const char* default_value, size_t file_size) {
    std::vector<char> buffer(file_size + sizeof kLongDefault + 1, 'x');
    const unsigned long length =
        GetPrivateProfileString(lookup.section, lookup.key, default_value, buffer.data(),
                                buffer.size(), profile_path().c_str());
    FUZZ_CHECK(length < buffer.size());
    FUZZ_CHECK(buffer[length] == '\0');
    return std::string(buffer.data(), length);
}

int clamped_strtol(const std::string& text) {
    const long number = strtol(text.c_str(), nullptr, 10);
    return number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : static_cast<int>(number);
}

void check_sized_read(const Lookup& lookup, const char* default_value, unsigned long size,
                      const std::string& expected_full) {
    // Exactly `size` bytes on the heap: one byte more is out of bounds.
    std::unique_ptr<char[]> buffer(new char[size]);
    memset(buffer.get(), 'x', size);
    const unsigned long length = GetPrivateProfileString(
        lookup.section, lookup.key, default_value, buffer.get(), size, profile_path().c_str());
    if (size == 0) {
        FUZZ_CHECK(length == 0);
        return;
    }
    FUZZ_CHECK(length <= size - 1);
    FUZZ_CHECK(buffer[length] == '\0');
    const size_t fits = expected_full.size() < size - 1 ? expected_full.size() : size - 1;
    FUZZ_CHECK(length == fits);
    FUZZ_CHECK(memcmp(buffer.get(), expected_full.data(), length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes bytes(data, size);
    const unsigned long buffer_size = bytes.next() % 65;
    const uint8_t choice = bytes.next();
    const Lookup& lookup = kLookups[choice % (sizeof kLookups / sizeof kLookups[0])];
    const char* default_value = (choice & 0x80) != 0 ? kLongDefault : "";
    const std::string file = bytes.rest();
    fuzz::write_file(profile_path(), file);

    // Two different defaults tell a present key from an absent one.
    const std::string with_a = full_text(lookup, "A", file.size());
    const std::string with_b = full_text(lookup, "B", file.size());
    const bool present = with_a == with_b;
    const std::string expected = present ? with_a : std::string(default_value);
    check_sized_read(lookup, default_value, buffer_size, expected);

    // Without a buffer nothing is written and nothing returned.
    FUZZ_CHECK(GetPrivateProfileString(lookup.section, lookup.key, "A", nullptr, 16,
                                       profile_path().c_str()) == 0);

    const int number = GetPrivateProfileInt(lookup.section, lookup.key, -7, profile_path().c_str());
    FUZZ_CHECK(number == (present ? clamped_strtol(with_a) : -7));
    return 0;
}
