// The keep-alive: which NOTIFY_SOCKET values name a socket we can reach, and
// a real datagram receiver that gets "WATCHDOG=1" and the status texts once
// the variable has been read, with the variable gone from the environment
// that children inherit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "keepalive.h"
#include "test_support.h"

namespace watchdog {
namespace {

TEST(KeepAliveTest, NotifyAddress) {
    const std::size_t base = offsetof(sockaddr_un, sun_path);
    const std::string longest_path = "/" + std::string(106, 'p');
    const std::string longest_abstract = "@" + std::string(107, 'a');
    struct {
        const char* name;
        std::string value;
        bool usable;
        std::string expected_name;  // the bytes of sun_path the address uses
    } const cases[] = {
        {"path", "/run/systemd/notify", true, std::string("/run/systemd/notify\0", 20)},
        {"abstract name", "@varo/notify", true, std::string("\0varo/notify", 12)},
        {"empty", "", false, ""},
        {"relative path", "run/systemd/notify", false, ""},
        {"only the abstract mark", "@", false, ""},
        {"longest path", longest_path, true, longest_path + std::string(1, '\0')},
        {"path without room for its zero", longest_path + "p", false, ""},
        {"longest abstract name", longest_abstract, true, '\0' + longest_abstract.substr(1)},
        {"over-long abstract name", longest_abstract + "a", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_un address{};
        socklen_t length = 0;
        ASSERT_EQ(notify_address(c.value.c_str(), address, length), c.usable);
        if (c.usable) {
            EXPECT_EQ(address.sun_family, AF_UNIX);
            ASSERT_EQ(length, base + c.expected_name.size());
            EXPECT_EQ(std::string(address.sun_path, length - base), c.expected_name);
        }
    }
    sockaddr_un address{};
    socklen_t length = 0;
    EXPECT_FALSE(notify_address(nullptr, address, length));
}

// keepalive_init reads the environment once for the whole process, so each
// row runs in a child of its own.
TEST(KeepAliveTest, PingAndStatusReachTheNotifySocketAndTheVariableIsGone) {
    test::ScopedTempDir dir;
    // The longest status text that fits, and one character more.
    const std::string longest_status(kStatusDatagramSize - (sizeof(kStatusPrefix) - 1), 's');
    struct {
        const char* name;
        std::string receiver;
        std::string variable;  // empty: NOTIFY_SOCKET not set
        std::string status;    // sent after the pings; empty: none
        std::vector<std::string> expected;
    } const cases[] = {
        {"path", dir / "notify", dir / "notify", "", {"WATCHDOG=1", "WATCHDOG=1"}},
        {"abstract name",
         "@varo-keepalive-test-" + std::to_string(getpid()),
         "@varo-keepalive-test-" + std::to_string(getpid()),
         "",
         {"WATCHDOG=1", "WATCHDOG=1"}},
        {"not set", dir / "unset", "", "pass 1: manager running", {}},
        {"status text, its newlines no second assignment",
         dir / "status",
         dir / "status",
         "pass 7: admin db 10.0.0.5:5432 reachable\nWATCHDOG=trigger\n",
         {"WATCHDOG=1", "WATCHDOG=1",
          "STATUS=pass 7: admin db 10.0.0.5:5432 reachable WATCHDOG=trigger "}},
        {"status text cut at the datagram's size",
         dir / "long",
         dir / "long",
         longest_status + "t",
         {"WATCHDOG=1", "WATCHDOG=1", "STATUS=" + longest_status}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::DatagramReceiver manager(c.receiver);
        ASSERT_TRUE(manager.bound());
        const test::ChildOutcome outcome = test::run_in_child([&] {
            if (!c.variable.empty()) {
                setenv(kNotifySocketVariable, c.variable.c_str(), 1);
            }
            keepalive_init();
            printf("NOTIFY_SOCKET %s\n", getenv(kNotifySocketVariable) ? "still set" : "gone");
            keepalive_ping();
            keepalive_ping();
            if (!c.status.empty()) {
                keepalive_status(c.status.c_str());
            }
            printf("failed %lu\n", keepalive_failed_count());
        });
        EXPECT_TRUE(outcome.exited_with(test::kReturned));
        EXPECT_EQ(outcome.output, "NOTIFY_SOCKET gone\nfailed 0\n");
        // Datagrams are queued before the send returns: all are there now.
        EXPECT_EQ(manager.take_all(), c.expected);
    }
}

}  // namespace
}  // namespace watchdog
