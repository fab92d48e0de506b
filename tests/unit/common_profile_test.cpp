// The INI profile readers against real files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "profile.h"
#include "safe_file.h"
#include "test_support.h"

namespace {

// Looks keys up through GetPrivateProfileString and GetPrivateProfileInt in a file the test has
// prepared, and compares text, returned length or number with what the rules of the format give.
// The fixture is built anew for each test, so no test sees another's file, and nothing exists at
// path_ until the test puts it there; the missing-file test relies on that. The lookups are given
// the path on each call, so a loop can rewrite the file between its cases. One shared text serves
// both tables of lookup rules, while read_both asks for a text and a number where the file as a
// whole is in question.
class CommonProfileFile : public ::testing::Test {
  protected:
    // A fatal failure here makes the framework skip the test body, so no test goes on to write
    // below an empty folder name.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    void write(const std::string& text) { test::write_file(path_, text); }

    const test::ScopedTempDir dir_{"profile_test"};
    // Must stay below dir_: members are initialised in the order of their declaration, and this
    // one is built from the folder's path.
    const std::string path_ = dir_ / "odbc.ini";
};

// Port stands here as 5432, 1 and 2, so a lookup that strays into another section or takes the
// last match gives a different number. The defaults the tests pass, "dflt" and 77, occur nowhere
// in the text and so can only come from the caller.
const char kOdbcIni[] =
    "; data sources of this host\n"
    "# another comment style\n"
    "[ODBC Data Sources]\n"
    "Servername = wrong.section\n"
    "\n"
    "  [ VARO ]  \n"
    "Driver=PostgreSQL\n"
    "   Servername   =   10.0.0.5   \r\n"
    "Port = 5432\n"
    ";Database = commented\n"
    "Quoted = \"a b\"\n"
    "Inline = x ; not a comment\n"
    "Empty =\n"
    "NoEquals\n"
    "= nokey\n"
    "Eq = a=b\n"
    "Negative = -17\n"
    "Junk = 12abc\n"
    "Letters = abc\n"
    "Huge = 99999999999999999999\n"
    "[Other]\n"
    "Port = 1\n"
    "Only = other\n"
    "[varo]\n"
    "Late = second\n"
    "Port = 2\n";

struct StringCase {
    const char* name;
    const char* section;
    const char* key;
    const char* expected;
};

TEST_F(CommonProfileFile, StringLookupRules) {
    write(kOdbcIni);
    const StringCase cases[] = {
        {"trimmed value", "VARO", "Servername", "10.0.0.5"},
        {"plain", "VARO", "Driver", "PostgreSQL"},
        {"section name any case", "varo", "Servername", "10.0.0.5"},
        {"key name any case", "VARO", "SERVERNAME", "10.0.0.5"},
        {"section with blanks", "ODBC Data Sources", "Servername", "wrong.section"},
        {"commented key absent", "VARO", "Database", "dflt"},
        {"quotes kept", "VARO", "Quoted", "\"a b\""},
        {"semicolon inside value kept", "VARO", "Inline", "x ; not a comment"},
        {"empty value", "VARO", "Empty", ""},
        {"line without equals skipped", "VARO", "NoEquals", "dflt"},
        {"split at first equals", "VARO", "Eq", "a=b"},
        {"key of another section", "VARO", "Only", "dflt"},
        {"section repeated later", "VARO", "Late", "second"},
        {"first match wins", "VARO", "Port", "5432"},
        {"missing section", "Nothing", "Port", "dflt"},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        // Leaves no zero byte in the buffer, so the terminator found below must have been written
        // by the call.
        memset(buffer, 'X', sizeof buffer);
        const unsigned long length =
            GetPrivateProfileString(c.section, c.key, "dflt", buffer, sizeof buffer, path_.c_str());
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(length, strlen(c.expected));
    }
}

TEST_F(CommonProfileFile, MissingFileGivesDefaults) {
    // Starts out non-empty, so the first check shows that an empty default is really written.
    char buffer[16] = "junk";
    GetPrivateProfileString("VARO", "Servername", "", buffer, sizeof buffer, path_.c_str());
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(GetPrivateProfileInt("VARO", "Port", 0, path_.c_str()), 0);
    EXPECT_EQ(GetPrivateProfileInt("VARO", "Port", 42, path_.c_str()), 42);
    // A null default is accepted and gives an empty text.
    GetPrivateProfileString("VARO", "Servername", nullptr, buffer, sizeof buffer, path_.c_str());
    EXPECT_STREQ(buffer, "");
}

TEST_F(CommonProfileFile, LongValueIsCutAndTerminated) {
    write("[VARO]\nServername = 0123456789\n");
    // The value has ten characters, so 11 is the smallest size that holds it with its zero; size
    // 10 keeps nine of them, and size 1 has room for the zero alone.
    struct {
        const char* name;
        unsigned long size;
        const char* expected;
    } const cases[] = {
        {"fits with room", 12, "0123456789"},
        {"fits exactly", 11, "0123456789"},
        {"one too long", 10, "012345678"},
        {"one byte", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16];
        memset(buffer, 'X', sizeof buffer);
        const unsigned long length =
            GetPrivateProfileString("VARO", "Servername", "", buffer, c.size, path_.c_str());
        EXPECT_STREQ(buffer, c.expected);
        // The length is that of the cut text, not of the value in the file: 9 for size 10.
        EXPECT_EQ(length, strlen(c.expected));
        // The largest size in the table is 12 and the buffer has 16 bytes, so this index stays
        // inside it.
        EXPECT_EQ(buffer[c.size], 'X') << "wrote past the given size";
    }
}

TEST_F(CommonProfileFile, ZeroSizeWritesNothing) {
    write("[VARO]\nServername = 10.0.0.5\n");
    char buffer[4] = "abc";
    // With size 0 there is no room even for a terminator, so the buffer must keep its old text.
    EXPECT_EQ(GetPrivateProfileString("VARO", "Servername", "", buffer, 0, path_.c_str()), 0u);
    EXPECT_STREQ(buffer, "abc");
}

TEST_F(CommonProfileFile, IntegerLookupRules) {
    write(kOdbcIni);
    // A key that is present but has no number gives 0, and only an absent key gives the default of
    // 77. Huge is beyond 64 bits as well, so the cap at INT_MAX is tested even where long is wider
    // than int.
    struct {
        const char* name;
        const char* key;
        int expected;
    } const cases[] = {
        {"number", "Port", 5432},
        {"negative", "Negative", -17},
        {"digits then junk", "Junk", 12},
        {"no digits", "Letters", 0},
        {"empty value", "Empty", 0},
        {"absent gives default", "Missing", 77},
        {"beyond int is capped", "Huge", INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetPrivateProfileInt("VARO", c.key, 77, path_.c_str()), c.expected);
    }
}

// How the readers see the file at path_: Servername's value and Port.
struct Reading {
    std::string servername;
    int port;
};

Reading read_both(const std::string& path) {
    char buffer[64];
    GetPrivateProfileString("VARO", "Servername", "dflt", buffer, sizeof buffer, path.c_str());
    return {buffer, GetPrivateProfileInt("VARO", "Port", 77, path.c_str())};
}

TEST_F(CommonProfileFile, AnythingButARegularFileGivesDefaults) {
    for (const auto& c : test::kPlantedInputs) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::plant(c.kind, path_));
        const Reading got = read_both(path_);
        EXPECT_EQ(got.servername, "dflt");
        EXPECT_EQ(got.port, 77);
        // The path must be free before the next kind is planted; remove takes an empty folder as
        // well as a file.
        remove(path_.c_str());
    }
}

// A key line of exactly `length` bytes (newline not counted), "Long = vvv...".
std::string key_line(size_t length) {
    // The start has seven bytes, and length must not be less, or the unsigned subtraction below
    // wraps round.
    const std::string start = "Long = ";
    return start + std::string(length - start.size(), 'v');
}

TEST_F(CommonProfileFile, OverLongLineIsCutAndItsRestSkipped) {
    // One byte of the line buffer goes to the terminating zero. With a size of 100, 99 bytes of
    // the line would be kept, and 92 of them would belong to the value.
    const size_t kKept = VARO_PROFILE_LINE_SIZE - 1;
    const size_t kValueKept = kKept - strlen("Long = ");
    struct {
        const char* name;
        std::string line;
        size_t value_length;
    } const cases[] = {
        {"one byte short of the buffer", key_line(kKept - 1), kValueKept - 1},
        {"fills the buffer", key_line(kKept), kValueKept},
        {"one byte too long", key_line(kKept + 1), kValueKept},
        {"ten times too long", key_line(10 * kKept), kValueKept},
        {"rest looks like a key line", key_line(kKept) + "Port = 9", kValueKept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last case "Port = 9" begins right after the kept bytes. If the rest of a long
        // line were read as a line of its own, Port would give 9 instead of 5.
        write("[VARO]\n" + c.line + "\nPort = 5\n");
        // Twice the line size, so any cut comes from the reading of the line and not from this
        // buffer. The first byte that is not 'v' is then the terminator, not an 'X' of the fill.
        std::string value(2 * VARO_PROFILE_LINE_SIZE, 'X');
        const unsigned long length =
            GetPrivateProfileString("VARO", "Long", "", &value[0], value.size(), path_.c_str());
        EXPECT_EQ(length, c.value_length);
        EXPECT_EQ(strlen(value.c_str()), c.value_length);
        EXPECT_EQ(value.find_first_not_of('v'), c.value_length);
        EXPECT_EQ(GetPrivateProfileInt("VARO", "Port", 77, path_.c_str()), 5)
            << "the line after it is read as it stands";
    }
}

TEST_F(CommonProfileFile, ZeroByteEndsTheLine) {
    // The literal is split after the second zero because \034 would be read as a single octal
    // escape.
    const char kText[] =
        "[VARO]\nServername = 10.0.0.5\0junk\nPort = 12\0"
        "34\n";
    // The explicit length carries the inner zeros into the file and drops only the literal's own
    // last one.
    write(std::string(kText, sizeof kText - 1));
    const Reading got = read_both(path_);
    EXPECT_EQ(got.servername, "10.0.0.5");
    EXPECT_EQ(got.port, 12);
}

// Only the first VARO_INPUT_READ_LIMIT bytes of a file count.
TEST_F(CommonProfileFile, ReadsNoFurtherThanTheInputLimit) {
    // Nine bytes, with the digit and the newline last. Moved two bytes past the limit, the line is
    // read as "Port = ", a key with an empty value, which gives 0 and not the default.
    const std::string key = "Port = 5\n";
    const size_t kLimit = VARO_INPUT_READ_LIMIT;
    // Comment lines fill the file up to `fill` bytes before the key.
    auto filled = [](size_t fill) {
        std::string text = "[VARO]\n";
        // Each round adds 100 bytes and stops with at most 100 to go, which the last line takes
        // up; it needs at least two, for its semicolon and newline. A fill of 250 goes 7, 107,
        // 207, and then a line of 43.
        while (text.size() + 100 < fill) {
            text += ";" + std::string(98, 'c') + "\n";
        }
        return text + ";" + std::string(fill - text.size() - 2, 'c') + "\n";
    };
    struct {
        const char* name;
        std::string text;
        int port;
    } const cases[] = {
        {"key line ends at the limit", filled(kLimit - key.size()) + key, 5},
        {"key's digit beyond the limit", filled(kLimit - key.size() + 2) + key, 0},
        {"key beyond the limit", filled(kLimit) + key, 77},
        {"10 MB single line before the key", "[VARO]\n" + std::string(10 << 20, 'x') + "\n" + key,
         77},
        {"key before a 10 MB single line", "[VARO]\n" + key + std::string(10 << 20, 'x'), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        EXPECT_EQ(GetPrivateProfileInt("VARO", "Port", 77, path_.c_str()), c.port);
    }
}

TEST_F(CommonProfileFile, HugeSparseFileGivesDefaults) {
    write("");
    // Extends the empty file to 1 GiB of zero bytes without writing them.
    ASSERT_EQ(truncate(path_.c_str(), 1L << 30), 0);
    const Reading got = read_both(path_);
    EXPECT_EQ(got.servername, "dflt");
    EXPECT_EQ(got.port, 77);
}

}  // namespace
