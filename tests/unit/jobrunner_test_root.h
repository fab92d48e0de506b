// Test support for the job runner: a real temporary installation root with
// the log, config and bin folders, pointed at by VARO_HOME while it lives.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "varotasks.h"

namespace jobrunner {

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void write_whole_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool path_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The log lines without their time stamps ("[varotasks: main] Enter (193)").
inline std::vector<std::string> log_lines_without_time(const std::string& log_file) {
    std::vector<std::string> lines;
    std::istringstream in(read_whole_file(log_file));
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
        char pattern[] = "/tmp/varotasks_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* folder : {"/log", "/config", "/bin"}) {
            ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0);
        }
        const char* old_home = getenv("VARO_HOME");
        had_home_ = old_home != nullptr;
        old_home_ = had_home_ ? old_home : "";
        setenv("VARO_HOME", root_.c_str(), 1);
        log_path[0] = '\0';
    }

    void TearDown() override {
        if (had_home_) {
            setenv("VARO_HOME", old_home_.c_str(), 1);
        } else {
            unsetenv("VARO_HOME");
        }
        log_path[0] = '\0';
        std::string remove = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(remove.c_str()), 0);
    }

    // The one log file that the runs of this test wrote into.
    std::string log_file() const { return log_path; }

    std::string root_;

  private:
    bool had_home_ = false;
    std::string old_home_;
};

}  // namespace jobrunner
