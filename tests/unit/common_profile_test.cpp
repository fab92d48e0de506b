// The INI profile readers against real files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "profile.h"

namespace {

class CommonProfileFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/profile_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/odbc.ini";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string& text) { std::ofstream(path_) << text; }

    std::string dir_;
    std::string path_;
};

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
        memset(buffer, 'X', sizeof buffer);
        const unsigned long length =
            GetPrivateProfileString(c.section, c.key, "dflt", buffer, sizeof buffer, path_.c_str());
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(length, strlen(c.expected));
    }
}

TEST_F(CommonProfileFile, MissingFileGivesDefaults) {
    char buffer[16] = "junk";
    GetPrivateProfileString("VARO", "Servername", "", buffer, sizeof buffer, path_.c_str());
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(GetPrivateProfileInt("VARO", "Port", 0, path_.c_str()), 0);
    EXPECT_EQ(GetPrivateProfileInt("VARO", "Port", 42, path_.c_str()), 42);
    GetPrivateProfileString("VARO", "Servername", nullptr, buffer, sizeof buffer, path_.c_str());
    EXPECT_STREQ(buffer, "");
}

TEST_F(CommonProfileFile, LongValueIsCutAndTerminated) {
    write("[VARO]\nServername = 0123456789\n");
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
        EXPECT_EQ(length, strlen(c.expected));
        EXPECT_EQ(buffer[c.size], 'X') << "wrote past the given size";
    }
}

TEST_F(CommonProfileFile, ZeroSizeWritesNothing) {
    write("[VARO]\nServername = 10.0.0.5\n");
    char buffer[4] = "abc";
    EXPECT_EQ(GetPrivateProfileString("VARO", "Servername", "", buffer, 0, path_.c_str()), 0u);
    EXPECT_STREQ(buffer, "abc");
}

TEST_F(CommonProfileFile, IntegerLookupRules) {
    write(kOdbcIni);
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

}  // namespace
