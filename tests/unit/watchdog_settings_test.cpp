// The recipient check's LDAP host from main.cf and the administration
// database's settings, read from real files below a temporary root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "safe_file.h"
#include "settings.h"
#include "test_support.h"
#include "varomgrmon.h"

namespace {

// A temporary installation root with postfix/etc/postfix and config below it,
// named by g_varo_home while the test runs.
class SettingsRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With an empty root the folders below would be created directly under "/".
        ASSERT_FALSE(root_.empty());
        // Parents come before children, since mkdir() creates one level at a time.
        for (const char* folder : {"/postfix", "/postfix/etc", "/postfix/etc/postfix", "/config"}) {
            ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0);
        }
        memcpy(saved_home_, g_varo_home, sizeof(g_varo_home));
        // Zeroing first and copying at most size minus one bytes keeps the name terminated
        // whatever the length of the root.
        memset(g_varo_home, 0, sizeof(g_varo_home));
        strncpy(g_varo_home, root_.c_str(), sizeof(g_varo_home) - 1);
    }

    // The whole array is put back, because g_varo_home is shared by all tests in the process.
    void TearDown() override { memcpy(g_varo_home, saved_home_, sizeof(g_varo_home)); }

    // The relative path must begin with a slash, as it is appended directly to root_.
    void write_file(const std::string& relative, const std::string& content) {
        test::write_file(root_ + relative, content);
    }

    void write_main_cf(const std::string& content) {
        write_file("/postfix/etc/postfix/main.cf", content);
    }

    // What the supervision loop gets: a zero-filled 1024-byte buffer.
    std::string read_ldap_host() {
        char buffer[1024];
        memset(buffer, 0, sizeof(buffer));
        get_postfix_rcpt_check_host(buffer, sizeof(buffer));
        // The last byte must still be zero, or the conversion to a string below would run past the
        // buffer.
        EXPECT_EQ(buffer[1023], '\0');
        return buffer;
    }

    // Must stay above root_: members are initialised in the order of declaration, and root_ takes
    // its value from this one.
    const test::ScopedTempDir temp_{"varomgrmon_settings"};
    const std::string root_ = temp_.path();
    char saved_home_[sizeof(g_varo_home)];
};

struct MainCfCase {
    const char* name;
    // A std::string rather than a C string, so that the binary case can hold zero bytes.
    std::string content;
    std::string expected;
};

TEST_F(SettingsRootTest, LdapHostIsTheLastMatchingValueUpToItsLastColon) {
    const std::string host_line = "ldapvela_server_host = 10.0.0.5:389";
    // At most 1023 characters of a value are kept, before the cut. "a:" with 1100 letters and
    // ":389" loses its port colon that way, so the colon after "a" is the last one left. In the
    // long-line cases host_line has 35 characters: 4060 fillers end the first piece at 4095 and
    // the next piece begins with the parameter name, while one filler more puts an "x" in front of
    // it and the match is lost.
    const MainCfCase cases[] = {
        {"plain", host_line + "\n", "10.0.0.5"},
        {"last line without newline", "a = b\n" + host_line, "10.0.0.5"},
        {"no blanks", "ldapvela_server_host=10.0.0.5:389\n", "10.0.0.5"},
        {"no port", "ldapvela_server_host = 10.0.0.5\n", ""},
        {"url", "ldapvela_server_host = ldap://10.0.0.5:389\n", "ldap://10.0.0.5"},
        {"two hosts", "ldapvela_server_host = 10.0.0.5:389 10.0.0.6:389\n",
         "10.0.0.5:389 10.0.0.6"},
        {"empty value", "ldapvela_server_host = \n", ""},
        {"indented", " " + host_line + "\n", ""},
        {"comment", "#" + host_line + "\n", ""},
        {"longer name", "ldapvela_server_host_backup = 10.0.0.9:389\n", "_backup = 10.0.0.9"},
        {"tab is not skipped", "ldapvela_server_host\t= 10.0.0.5:389\n", "\t= 10.0.0.5"},
        {"many blanks and equals", "ldapvela_server_host = == =10.0.0.5:389\n", "10.0.0.5"},
        {"later line wins", host_line + "\nldapvela_server_host = 10.0.0.6:389\n", "10.0.0.6"},
        {"later empty value empties", host_line + "\nldapvela_server_host =\n", ""},
        {"other parameters only", "myhostname = mx\nrelay_host = 10.0.0.5:25\n", ""},
        {"case differs", "LDAPVELA_SERVER_HOST = 10.0.0.5:389\n", ""},
        {"binary content", std::string("\x01\xff\0ldap\0", 8) + "\n" + host_line + "\n\xfe\0\n",
         "10.0.0.5"},
        {"value cut at 1023 characters, then at its last colon",
         "ldapvela_server_host = a:" + std::string(1100, 'b') + ":389\n", "a"},
        {"value of 1023 characters and newline: the newline is cut off",
         "ldapvela_server_host = " + std::string(1019, 'h') + ":389\n", std::string(1019, 'h')},
        {"value of 1022 characters and newline: all copied",
         "ldapvela_server_host = " + std::string(1018, 'h') + ":389\n", std::string(1018, 'h')},
        // Read in pieces of 4095 characters: the second piece starts a line.
        {"piece of a long line counts as a line",
         host_line + std::string(4095 - host_line.size(), 'x') +
             "ldapvela_server_host = 10.0.0.6:389\n",
         "10.0.0.6"},
        {"long line without a matching piece",
         host_line + std::string(4096 - host_line.size(), 'x') +
             "ldapvela_server_host = 10.0.0.6:389\n",
         "10.0.0.5"},
    };
    for (const MainCfCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_main_cf(c.content);
        EXPECT_EQ(read_ldap_host(), c.expected);
    }
}

// Without a file nothing is written, not even a terminator, so callers have to initialise the
// buffer themselves.
TEST_F(SettingsRootTest, MissingMainCfLeavesTheCallersBuffer) {
    char buffer[16] = "kept";
    get_postfix_rcpt_check_host(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "kept");
}

TEST_F(SettingsRootTest, CopyStopsOneByteShortOfTheGivenSize) {
    write_main_cf("ldapvela_server_host = 12345:7:9\n");
    char buffer[8];
    // The filler shows which bytes the function wrote: the zeros expected at positions 5 and 6
    // cannot be left over from before.
    memset(buffer, '#', sizeof(buffer));
    // The caller supplies the terminator; the copy fills at most the seven bytes before it.
    buffer[7] = '\0';
    get_postfix_rcpt_check_host(buffer, 8);
    // "12345:7" copied (seven characters), then cut at its last ":".
    EXPECT_EQ(std::string(buffer, 8), std::string("12345\0\0\0", 8));
}

// `size` bytes of whole comment lines, none of them a match.
std::string filler(size_t size) {
    std::string text;
    // Each round adds exactly 100 bytes: the "#", 98 letters and the newline. For a size of 250
    // this gives two lines, and the rest becomes 49 "#" and a newline. The result has exactly the
    // requested size, which the limit test relies on.
    while (text.size() + 100 <= size)
        text += "#" + std::string(98, 'x') + "\n";
    if (text.size() < size)
        text += std::string(size - text.size() - 1, '#') + "\n";
    return text;
}

TEST_F(SettingsRootTest, ReadingStopsAtTheInputLimit) {
    const std::string early = "ldapvela_server_host = 10.0.0.5:389\n";
    const std::string late = "ldapvela_server_host = 10.0.0.6:389\n";
    const size_t limit = VARO_INPUT_READ_LIMIT;
    // In the first case the filler leaves room for both host lines, so the later one ends on the
    // last byte that is read and wins. In the second it fills up to the limit, so the later line
    // starts on the first byte that is not read and the early value stays.
    const MainCfCase cases[] = {
        {"later line ends at the limit", early + filler(limit - early.size() - late.size()) + late,
         "10.0.0.6"},
        {"later line lies beyond the limit",
         early + filler(limit - early.size()) + late + filler(3 * limit), "10.0.0.5"},
    };
    for (const MainCfCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_main_cf(c.content);
        EXPECT_EQ(read_ldap_host(), c.expected);
    }
}

TEST_F(SettingsRootTest, MainCfThatIsNoRegularFileCountsAsMissing) {
    const std::string path = root_ + "/postfix/etc/postfix/main.cf";
    const std::string target = root_ + "/real_main.cf";
    // "kept": the caller's buffer is untouched.
    std::vector<test::PathCase> cases = test::planted_input_cases(path, "kept");
    cases.push_back({"link to a regular file",
                     test::link_to_file(path, target, "ldapvela_server_host = 10.0.0.7:389\n"),
                     "10.0.0.7"});
    test::run_path_cases(cases, path, target, [] {
        // The initialiser zeroes the rest of the array, so a copied host is terminated when it is
        // printed.
        char buffer[1024] = "kept";
        get_postfix_rcpt_check_host(buffer, sizeof(buffer));
        printf("%s", buffer);
    });
}

// With no colon the whole text is zeroed, so a host without a port is lost rather than kept.
TEST(CutAtLastColon, ZeroesFromTheEndThroughTheLastColon) {
    struct {
        const char* name;
        const char* text;
        const char* expected;
    } cases[] = {
        {"port", "10.0.0.5:389\n", "10.0.0.5"},
        {"no colon", "10.0.0.5\n", ""},
        {"empty", "", ""},
        {"colon first", ":389", ""},
        {"colon last", "host:", "host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[32] = {};
        strncpy(buffer, c.text, sizeof(buffer) - 1);
        const size_t length = strlen(buffer);
        watchdog::cut_at_last_colon(buffer);
        EXPECT_STREQ(buffer, c.expected);
        // Everything from the cut to the old end is zero, not just one byte.
        for (size_t i = strlen(c.expected); i < length; ++i)
            EXPECT_EQ(buffer[i], '\0') << i;
    }
}

// The address and port come from the VARO section of odbc.ini, the LDAP host from main.cf, both
// below g_varo_home. Without a usable source the texts are empty and the port is 0; values in
// another section do not count.
TEST_F(SettingsRootTest, AdmindbAddressPortAndLdapHostFromTheirFiles) {
    struct {
        const char* name;
        const char* odbc_ini;  // nullptr: no file
        const char* main_cf;   // nullptr: no file
        const char* address;
        int port;
        const char* ldap_host;
    } cases[] = {
        {"both files", "[VARO]\nServername=10.0.0.5\nPort=5432\n",
         "ldapvela_server_host = 10.0.0.5:389\n", "10.0.0.5", 5432, "10.0.0.5"},
        {"no files", nullptr, nullptr, "", 0, ""},
        {"odbc.ini without the VARO section", "[OTHER]\nServername=10.0.0.5\nPort=5432\n", nullptr,
         "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the previous case have to go, or a case with nullptr would read them. Removing
        // a file that is not there fails without harm, so the result is not checked.
        remove((root_ + "/config/odbc.ini").c_str());
        remove((root_ + "/postfix/etc/postfix/main.cf").c_str());
        if (c.odbc_ini != nullptr)
            write_file("/config/odbc.ini", c.odbc_ini);
        if (c.main_cf != nullptr)
            write_main_cf(c.main_cf);
        // A new object for each case, so that no value is carried over from the one before.
        watchdog::WatchdogSettings settings;
        watchdog::read_watchdog_settings(settings);
        EXPECT_STREQ(settings.address, c.address);
        EXPECT_EQ(settings.port, c.port);
        EXPECT_STREQ(settings.ldap_host, c.ldap_host);
    }
}

}  // namespace
