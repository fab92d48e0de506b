/*
 * Checks the debug log in two layers: formatting functions run as tables with fixed times and no
 * files, while DebugLogInit and DebugLogDescription write real files below the fixture's root.
 * Both calls work on one day file, whose path log_file() gives; tests that tamper with the file
 * call DebugLogInit first to learn that path. Written lines carry the current time, so they are
 * matched by a pattern or compared with the time taken off.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "debug_log.h"
#include "jobrunner_test_root.h"
#include "varotasks.h"

namespace jobrunner {
namespace {

// struct tm counts years from 1900 and months from 0, so 2024 and 3 are stored as 124 and 2.
// Nothing is normalised, which lets a leap second of 60 reach the formatter as it is.
struct tm make_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm when = {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    return when;
}

const std::string kStamp = R"(\[[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]: )";

TEST(JobRunnerDebugLogFormat, LineCarriesDateTimeFunctionMessageAndCallSite) {
    struct {
        const char* name;
        struct tm when;
        const char* function_name;
        const char* message;
        int call_site;
        const char* expected;
    } cases[] = {
        {"restart hour at 9 in the morning", make_time(2024, 3, 7, 9, 0, 1), "main",
         "mgr_restart_hour = 23", 221,
         "[03/07 09:00:01]: [varotasks: main] mgr_restart_hour = 23 (221)\n"},
        {"new year's eve, leap second", make_time(2023, 12, 31, 23, 59, 60), "get_ini_item",
         "Cannot open file: /x", 148,
         "[12/31 23:59:60]: [varotasks: get_ini_item] Cannot open file: /x (148)\n"},
        {"negative call site, empty message", make_time(2024, 1, 2, 0, 5, 9), "_writePID", "", -3,
         "[01/02 00:05:09]: [varotasks: _writePID]  (-3)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_log_line(c.when, c.function_name, c.message, c.call_site), c.expected);
    }
}

TEST(JobRunnerDebugLogFormat, FileNameIsPerDayWithEpochFallbackAndCut) {
    struct tm march = make_time(2024, 3, 7, 9, 0, 1);
    struct tm december = make_time(1999, 12, 31, 23, 0, 0);
    // At 1100 characters the root alone passes the limit of 1022, so the cut drops the folder,
    // date and suffix altogether.
    std::string long_root(1100, 'r');
    struct {
        const char* name;
        std::string root;
        const struct tm* date;
        std::string expected;
    } cases[] = {
        {"7 March 2024", "/opt/kelp/varo", &march,
         "/opt/kelp/varo/log/varotasks.debug.20240307.0001"},
        {"last day of 1999", "/r", &december, "/r/log/varotasks.debug.19991231.0001"},
        {"no local time", "/r", nullptr, "/r/log/varotasks.debug.19700101.0001"},
        {"empty root", "", &march, "/log/varotasks.debug.20240307.0001"},
        {"path cut to 1022 characters", long_root, &march, std::string(1022, 'r')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char out[1024];
        // Filling the buffer beforehand means the end of the string has to come from the
        // function's own terminator, also when the name is cut.
        memset(out, 'x', sizeof out);
        format_log_file_name(out, c.root.c_str(), c.date);
        EXPECT_EQ(std::string(out), c.expected);
    }
}

class JobRunnerDebugLogTest : public JobRunnerRootTest {};

TEST_F(JobRunnerDebugLogTest, FirstInitCreatesEmptyFileSecondAppendsSeparator) {
    ASSERT_EQ(DebugLogInit(), 0);
    EXPECT_TRUE(
        test::matches_whole(log_file(), root_ + R"(/log/varotasks\.debug\.[0-9]{8}\.0001)"));
    EXPECT_EQ(test::read_file(log_file()), "");

    ASSERT_EQ(DebugLogDescription(LOG_LEVEL_INFO, 193, "main", "Enter"), 0);
    ASSERT_EQ(DebugLogInit(), 0);
    ASSERT_EQ(DebugLogDescription(LOG_LEVEL_INFO, 193, "main", "Enter"), 0);

    // The mark begins with its own newline and ends with two, so a blank line stands on both sides
    // of the 82 dashes.
    std::string separator = "\n" + std::string(82, '-') + "\n\n";
    std::string line = kStamp + R"(\[varotasks: main\] Enter \(193\))" + "\n";
    EXPECT_TRUE(test::matches_whole(test::read_file(log_file()), line + separator + line))
        << test::read_file(log_file());
}

TEST_F(JobRunnerDebugLogTest, WritesFormattedLineAndIgnoresLevel) {
    ASSERT_EQ(DebugLogInit(), 0);
    ASSERT_EQ(DebugLogDescription(LOG_LEVEL_INFO, 221, "main", "mgr_restart_hour = %d", 23), 0);
    ASSERT_EQ(DebugLogDescription(LOG_LEVEL_DETAIL, 221, "main", "mgr_restart_hour = %d", 23), 0);
    std::string line = kStamp + R"(\[varotasks: main\] mgr_restart_hour = 23 \(221\))" + "\n";
    EXPECT_TRUE(test::matches_whole(test::read_file(log_file()), line + line))
        << test::read_file(log_file());
}

TEST_F(JobRunnerDebugLogTest, LongMessageIsCutTo4094Characters) {
    ASSERT_EQ(DebugLogInit(), 0);
    // The letters change exactly at the limit: of 5000 characters the 4094 a's stay and the 906
    // b's go, so a limit off by one either way would show. The call site and newline still follow
    // the cut message.
    std::string message = std::string(4094, 'a') + std::string(906, 'b');
    ASSERT_EQ(DebugLogDescription(LOG_LEVEL_INFO, 7, "main", "%s", message.c_str()), 0);
    std::vector<std::string> lines = log_lines_without_time(log_file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[varotasks: main] " + std::string(4094, 'a') + " (7)");
}

TEST_F(JobRunnerDebugLogTest, RefusesMissingFunctionNameOrFormat) {
    ASSERT_EQ(DebugLogInit(), 0);
    EXPECT_EQ(DebugLogDescription(LOG_LEVEL_INFO, 1, nullptr, "text"), -1);
    const char* no_format = nullptr;
    EXPECT_EQ(DebugLogDescription(LOG_LEVEL_INFO, 1, "main", no_format), -1);
    EXPECT_EQ(test::read_file(log_file()), "");
}

TEST_F(JobRunnerDebugLogTest, FirstMessageChoosesTheFileItself) {
    ASSERT_EQ(DebugLogDescription(LOG_LEVEL_INFO, 193, "main", "Enter"), 0);
    ASSERT_NE(log_file(), "");
    EXPECT_EQ(log_lines_without_time(log_file()),
              std::vector<std::string>{"[varotasks: main] Enter (193)"});
}

TEST_F(JobRunnerDebugLogTest, MissingLogFolderLosesLinesQuietly) {
    ASSERT_EQ(rmdir((root_ + "/log").c_str()), 0);
    EXPECT_EQ(DebugLogInit(), -1);
    EXPECT_EQ(DebugLogDescription(LOG_LEVEL_INFO, 193, "main", "Enter"), -1);
    EXPECT_FALSE(test::path_exists(root_ + "/log"));
    EXPECT_FALSE(test::path_exists(log_file()));
}

TEST_F(JobRunnerDebugLogTest, SeparatorWheneverTheFileWasFoundAndNothingIsEverEmptied) {
    struct {
        const char* name;
        std::string before;
        std::string expected_after_init;
    } cases[] = {
        {"lines of an earlier run", "earlier\n", "earlier\n" + std::string(kLogSeparator) + "\n"},
        // Another run started at the same moment has just created it and not
        // yet written a line: its lines and ours still need the mark between.
        {"created by another run, still empty", "", std::string(kLogSeparator) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first init settles the day's file name, write_file then gives the file the row's
        // content, and the second init is the one under test. Whether the file existed decides
        // about the separator, not its length.
        ASSERT_EQ(DebugLogInit(), 0);
        test::write_file(log_file(), c.before);
        ASSERT_EQ(DebugLogInit(), 0);
        EXPECT_EQ(test::read_file(log_file()), c.expected_after_init);
    }
}

TEST_F(JobRunnerDebugLogTest, NewFileHasMode0644WhateverTheUmask) {
    for (mode_t mask : {0000, 0077, 0022}) {
        SCOPED_TRACE(mask);
        ASSERT_EQ(DebugLogInit(), 0);
        // The file just made has to go, so that the next init creates one under this row's umask.
        // With 0077 a plain open asking for 0644 would give 0600.
        unlink(log_file().c_str());
        mode_t old_mask = umask(mask);
        int result = DebugLogInit();
        // The umask belongs to the whole process and a failed ASSERT leaves the test at once, so
        // it is put back before the result is checked.
        umask(old_mask);
        ASSERT_EQ(result, 0);
        struct stat status;
        ASSERT_EQ(stat(log_file().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
}

TEST_F(JobRunnerDebugLogTest, PlantedFileUnderTheDaysNameIsNeverWritten) {
    const std::string canary = root_ + "/canary";
    for (const auto& c : test::kPlantedOutputs) {
        SCOPED_TRACE(c.name);
        test::write_file(canary, "canary\n");
        ASSERT_EQ(DebugLogInit(), 0);  // only to learn today's name
        ASSERT_EQ(unlink(log_file().c_str()), 0);
        ASSERT_TRUE(test::plant(c.kind, log_file(), canary));
        EXPECT_EQ(DebugLogInit(), -1);
        // The refusal must hold for the next message too, which could otherwise open the file on
        // its own, as it does when no init came first.
        EXPECT_EQ(DebugLogDescription(LOG_LEVEL_INFO, 193, "main", "Enter"), -1);
        EXPECT_EQ(test::read_file(canary), "canary\n");
        EXPECT_FALSE(test::path_exists(test::absent_target(log_file())));
        // remove also takes an empty directory, which unlink would not, and frees the name so that
        // the next row's init can create its file.
        ASSERT_EQ(remove(log_file().c_str()), 0);
    }
}

TEST_F(JobRunnerDebugLogTest, RootIsVaroHomeOrTheProductRoot) {
    EXPECT_EQ(std::string(debug_log_root()), root_);
    // A variable that is set but empty counts as given and yields an empty root; only an unset one
    // falls back to the fixed folder.
    setenv("VARO_HOME", "", 1);
    EXPECT_EQ(std::string(debug_log_root()), "");
    unsetenv("VARO_HOME");
    EXPECT_EQ(std::string(debug_log_root()), "/opt/kelp/varo");
}

}  // namespace
}  // namespace jobrunner
