// Test support for the job runner: a real temporary installation root with
// the log, config and bin folders, pointed at by VARO_HOME while it lives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "varotasks.h"

namespace jobrunner {

// The log lines without their time stamps ("[varotasks: main] Enter (193)").
inline std::vector<std::string> log_lines_without_time(const std::string& log_file) {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(log_file));
    std::string line;
    while (std::getline(in, line)) {
        const std::string stamp_end = "]: ";
        size_t at = line.find(stamp_end);
        lines.push_back(at == std::string::npos ? line : line.substr(at + stamp_end.size()));
    }
    return lines;
}

class JobRunnerRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        for (const char* folder : {"/log", "/config", "/bin"}) {
            ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0);
        }
        log_path[0] = '\0';
    }

    void TearDown() override { log_path[0] = '\0'; }

    // The one log file that the runs of this test wrote into.
    std::string log_file() const { return log_path; }

    const test::ScopedTempDir temp_{"varotasks_test"};
    const std::string root_ = temp_.path();
    const test::ScopedEnvironment home_{"VARO_HOME", root_};
    // The log is one file a day: a test must not see midnight pass.
    const test::ScopedMiddayTimeZone midday_;
};

}  // namespace jobrunner
