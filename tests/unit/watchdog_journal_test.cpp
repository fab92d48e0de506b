// The journal's fixed lines: the start, the orderly end and a skipped launch,
// at the level each is written with.
#include <gtest/gtest.h>
#include <syslog.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "journal.h"

namespace watchdog {
namespace {

std::vector<std::string> recorded;

void record_line(int priority, const char* text) {
    recorded.push_back(std::to_string(priority) + " " + text);
}

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        recorded.clear();
        previous_ = set_journal_writer(record_line);
    }
    void TearDown() override { set_journal_writer(previous_); }

  private:
    JournalWriter previous_ = nullptr;
};

TEST_F(JournalTest, FixedLinesAndTheirLevels) {
    const std::string notice = std::to_string(LOG_NOTICE) + " ";
    const std::string err = std::to_string(LOG_ERR) + " ";
    struct {
        const char* name;
        std::function<void()> write;
        std::string expected;
    } const cases[] = {
        {"start", [] { journal_started("Version 8.2 $Date: x$", "/opt/kelp/varo", 4321); },
         notice + "started, Version 8.2 $Date: x$, root /opt/kelp/varo, pid 4321"},
        {"end by SIGTERM", [] { journal_stopped(SIGTERM, 0); },
         notice + "stopped by SIGTERM (15), exit status 0"},
        {"end by SIGINT", [] { journal_stopped(SIGINT, 0); },
         notice + "stopped by SIGINT (2), exit status 0"},
        {"end without a known signal", [] { journal_stopped(0, 0); },
         notice + "stopped by signal (0), exit status 0"},
        {"launch skipped",
         [] { journal_launch_skipped("/etc/init.d/rcVaro", "restart_others_hang", 3); },
         err + "/etc/init.d/rcVaro restart_others_hang not started: 3 copies still running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorded.clear();
        c.write();
        EXPECT_EQ(recorded, std::vector<std::string>{c.expected});
    }
}

TEST_F(JournalTest, LongLinesAreCutNotOverrun) {
    const std::string root(2000, 'r');
    journal_started("v", root.c_str(), 1);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].size(), std::to_string(LOG_NOTICE).size() + 1 + 1023);
    const std::string start = std::to_string(LOG_NOTICE) + " started, v, root rrr";
    EXPECT_EQ(recorded[0].compare(0, start.size(), start), 0);
}

}  // namespace
}  // namespace watchdog
