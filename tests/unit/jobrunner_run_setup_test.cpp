#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobrunner_test_root.h"
#include "pid_text.h"
#include "run_report.h"
#include "run_setup.h"
#include "varotasks.h"

namespace jobrunner {
namespace {

// Records every process effect; signal results come from a script.
class FakeProcessControl : public ProcessControl {
  public:
    // Answer to each is_job_runner call; false plays a pid that now belongs to another program.
    bool runner = true;
    // Answer to signal 0; a negative value means that the process cannot be probed.
    int probe_result = 0;
    std::vector<int> term_results;  // one per SIGTERM send; missing ones succeed
    // Return value of local_time; false plays a clock that cannot be read.
    bool time_available = true;
    // One text per call in the order made, so a test can compare both the sequence and the absence
    // of further calls.
    std::vector<std::string> calls;

    bool is_job_runner(pid_t pid) override {
        calls.push_back("is_job_runner " + std::to_string(pid));
        return runner;
    }
    int send_signal(pid_t pid, int signal_number) override {
        calls.push_back("kill " + std::to_string(pid) + " " + std::to_string(signal_number));
        // Signal 0 delivers nothing and just asks whether the process can be signalled. It is
        // answered apart from the script, so a probe does not use up an entry of term_results.
        if (signal_number == 0) {
            return probe_result;
        }
        // The counter moves on even past the end of the script. With {-1, -1, 0} the first two
        // sends fail and the third succeeds; with an empty script the first one already does.
        size_t send = term_sends_++;
        return send < term_results.size() ? term_results[send] : 0;
    }
    // Records the pause without waiting, so the cases with several 10 second pauses finish at
    // once.
    void sleep_seconds(unsigned seconds) override {
        calls.push_back("sleep " + std::to_string(seconds));
    }
    // Gives a fixed time whose set fields all differ, so two fields swapped on the way to the
    // schedule show up in NormalRunHandsOverAndCleansUp. The fields are filled in even when the
    // call reports failure.
    bool local_time(struct tm* out) override {
        *out = {};
        out->tm_mday = 7;
        out->tm_wday = 4;
        out->tm_hour = 9;
        out->tm_min = 3;
        out->tm_sec = 5;
        return time_available;
    }

  private:
    // Number of sends other than signal 0 so far, and with it the index of the next scripted
    // result.
    size_t term_sends_ = 0;
};

// Builds an expected log line without its time. For example, "Left" and 636 give "[varotasks:
// main] Left (636)".
std::string main_line(const std::string& message, int call_site) {
    return "[varotasks: main] " + message + " (" + std::to_string(call_site) + ")";
}

// Runs each text through the restart hour and both feedback checks, which treat bad values
// differently. An out-of-range restart hour silently becomes 23, even for "-1", while a feedback
// value falls back to its default and is marked invalid. Empty text also gives the default but is
// not invalid. Text without leading digits reads as 0, which is in range.
TEST(JobRunnerRunSettings, NumbersAreClampedAndRangeChecked) {
    // The last two columns hold the value and the invalid flag expected for the limits 0 to 23
    // with default 5, and 0 to 6 with default 0. So "7" is a valid hour but an invalid weekday,
    // which gives {0, true}.
    struct {
        const char* text;
        int restart_hour;
        CheckedSetting feedback_hour;
        CheckedSetting feedback_wday;
    } cases[] = {
        {"", 23, {5, false}, {0, false}},
        {"0", 0, {0, false}, {0, false}},
        {"6", 6, {6, false}, {6, false}},
        {"7", 7, {7, false}, {0, true}},
        {"23", 23, {23, false}, {0, true}},
        {"24", 23, {5, true}, {0, true}},
        {"-1", 23, {5, true}, {0, true}},
        {"abc", 0, {0, false}, {0, false}},
        {"7pm", 7, {7, false}, {0, true}},
        {" 7", 7, {7, false}, {0, true}},
        {"+3", 3, {3, false}, {3, false}},
        {"2147483648", 23, {5, true}, {0, true}},
        {"-2147483649", 23, {5, true}, {0, true}},
        // Cut to 32 bits this would be 23; clamped it stays out of range.
        {"4294967319", 23, {5, true}, {0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        EXPECT_EQ(restart_hour_from(c.text), c.restart_hour);
        // The arguments after the text are the highest value allowed and the default.
        CheckedSetting hour = check_setting(c.text, 23, 5);
        EXPECT_EQ(hour.value, c.feedback_hour.value);
        EXPECT_EQ(hour.invalid, c.feedback_hour.invalid);
        CheckedSetting wday = check_setting(c.text, 6, 0);
        EXPECT_EQ(wday.value, c.feedback_wday.value);
        EXPECT_EQ(wday.invalid, c.feedback_wday.invalid);
    }
}

// Both read decimal text clamped to the int32 range; an old run's pid must
// also name one process.
TEST(JobRunnerRunSettings, DecimalTextsClampedAndOldPidsOnlyPositive) {
    using Reader = int (*)(const char*);
    // Lambdas without captures convert to plain function pointers, which lets two readers with
    // different return types share one table column.
    const Reader setting = [](const char* text) { return clamped_decimal(text); };
    const Reader old_pid = [](const char* text) {
        return static_cast<int>(old_pid_from_text(text));
    };
    // The setting reader keeps negative numbers, whereas the pid reader turns zero, negative
    // numbers and text without a number into 0, its value for no usable pid. Both ignore whatever
    // follows the digits, so "17 trailing" gives 17.
    struct {
        const char* reader_name;
        Reader read;
        const char* text;
        int expected;
    } cases[] = {
        {"setting", setting, "2147483647", INT32_MAX},
        {"setting", setting, "2147483648", INT32_MAX},
        {"setting", setting, "99999999999999999999", INT32_MAX},
        {"setting", setting, "-2147483648", INT32_MIN},
        {"setting", setting, "-2147483649", INT32_MIN},
        {"setting", setting, "12x", 12},
        {"old pid", old_pid, "1234", 1234},
        {"old pid", old_pid, " 42\n", 42},
        {"old pid", old_pid, "17 trailing", 17},
        {"old pid", old_pid, "2147483647", INT_MAX},
        {"old pid", old_pid, "", 0},
        {"old pid", old_pid, "abc", 0},
        {"old pid", old_pid, "0", 0},
        {"old pid", old_pid, "-1", 0},
        {"old pid", old_pid, "-42", 0},               // would address a process group
        {"old pid", old_pid, "4294967297", INT_MAX},  // clamped, never wrapped to 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader_name) + " text '" + c.text + "'");
        EXPECT_EQ(c.read(c.text), c.expected);
    }
}

// The comparison is exact: upper case, a trailing space or a second zero leaves the feedback on,
// and so does an empty setting. A misspelt word therefore does not switch it off.
TEST(JobRunnerRunSettings, FeedbackSwitchesOffOnlyForExactWords) {
    struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"", true},    {"no", false}, {"disable", false}, {"0", false},
        {"No", true},  {"off", true}, {"false", true},    {"1", true},
        {"yes", true}, {"00", true},  {"DISABLE", true},  {"no ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        EXPECT_EQ(feedback_enable_from(c.text), c.enabled);
    }
}

TEST(JobRunnerRunSettings, PathsFollowTheRootUpToTheirLimits) {
    // The settings path is cut at 1022 characters and the pid path at 510. With a root of 600 the
    // settings path has 616 characters and stays whole, while the pid path would have 618 and is
    // cut inside the root. With a root of 1100 both cuts fall inside the root, so neither file
    // name survives.
    std::string root_600(600, 'r');
    std::string root_1100(1100, 'r');
    struct {
        const char* name;
        std::string root;
        std::string settings;
        std::string pid;
    } cases[] = {
        {"usual root", "/opt/kelp/varo", "/opt/kelp/varo/config/varo.ini",
         "/opt/kelp/varo/bin/varotasks.pid"},
        {"empty root", "", "/config/varo.ini", "/bin/varotasks.pid"},
        {"trailing slash kept", "/r/", "/r//config/varo.ini", "/r//bin/varotasks.pid"},
        {"pid path cut to 510", root_600, root_600 + "/config/varo.ini", root_600.substr(0, 510)},
        {"both cut", root_1100, root_1100.substr(0, 1022), root_1100.substr(0, 510)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings_file_path(c.root), c.settings);
        EXPECT_EQ(pid_file_path(c.root), c.pid);
    }
}

// Only the last path component counts, and it has to match in full, so varotasks2, myvarotasks and
// a directory called varotasks do not qualify. Linux adds " (deleted)" to the link of a running
// program whose file was removed; such a process still counts as a job runner.
TEST(JobRunnerRunSettings, ExeLinkNamesTheJobRunner) {
    struct {
        const char* target;
        bool expected;
    } cases[] = {
        {"/opt/kelp/varo/bin/varotasks", true},
        {"/opt/kelp/varo/bin/varotasks (deleted)", true},
        {"varotasks", true},
        {"/usr/bin/sleep", false},
        {"/x/varotasks2", false},
        {"/x/myvarotasks", false},
        {"/x/varotasks/sleep", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(exe_target_names_job_runner(c.target), c.expected);
    }
}

// Adds the settings and pid paths below the test root and a reader for the log, whose lines come
// back without their times so that they can be compared as fixed texts.
class JobRunnerRunSetupTest : public JobRunnerRootTest {
  protected:
    // This override replaces the base class's set-up, so that one has to be called explicitly; the
    // log is initialised after it.
    void SetUp() override {
        JobRunnerRootTest::SetUp();
        DebugLogInit();
    }
    std::string ini_path() const { return root_ + "/config/varo.ini"; }
    std::string pid_path() const { return root_ + "/bin/varotasks.pid"; }
    std::vector<std::string> log() const { return log_lines_without_time(log_file()); }
};

TEST_F(JobRunnerRunSetupTest, SettingsAreReadConvertedAndLogged) {
    // A missing settings file is reported once per setting, not once per run, so the expected log
    // of the first case holds this line before each of the four values.
    const std::string open_error =
        "[varotasks: get_ini_item] Cannot open file: " + ini_path() + " (148)";
    // The expected settings are listed as restart hour, feedback switch, feedback hour and
    // feedback weekday. In the last case the hour 24 becomes 23 without a message, while the
    // feedback hour -1 and weekday 7 each log a notice ahead of the line with the default that is
    // used.
    struct {
        const char* name;
        std::optional<std::string> ini;
        RunSettings expected;
        std::vector<std::string> expected_log;
    } cases[] = {
        {"no settings file",
         std::nullopt,
         {23, true, 5, 0},
         {open_error, main_line("mgr_restart_hour = 23", 221), open_error,
          main_line("bif_feedback_enable is : 1", 236), open_error,
          main_line("feedback_bif_hour is : 5", 249), open_error,
          main_line("feedback_bif_wday is : 0", 263)}},
        {"valid values",
         "[varo_manager]\nmgr_restart_hour=2\n[bif]\nbif_feedback_enable = disable\n"
         "bif_feedback_hour=7pm\nbif_feedback_wday=6\n",
         {2, false, 7, 6},
         {main_line("mgr_restart_hour = 2", 221), main_line("bif_feedback_enable is : 0", 236),
          main_line("feedback_bif_hour is : 7", 249), main_line("feedback_bif_wday is : 6", 263)}},
        {"values out of range",
         "[varo_manager]\nmgr_restart_hour=24\n[bif]\nbif_feedback_enable=No\n"
         "bif_feedback_hour=-1\nbif_feedback_wday=7\n",
         {23, true, 5, 0},
         {main_line("mgr_restart_hour = 23", 221), main_line("bif_feedback_enable is : 1", 236),
          main_line("feedback_bif_hour's value is not valid, use default:5", 245),
          main_line("feedback_bif_hour is : 5", 249),
          main_line("feedback_bif_wday's value is not valid, use default:0", 258),
          main_line("feedback_bif_wday is : 0", 263)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, both its settings file and its log lines, so each
        // comparison covers one read alone.
        unlink(ini_path().c_str());
        test::write_file(log_file(), "");
        // A case with no value leaves the file missing, which is different from an empty file.
        if (c.ini) {
            test::write_file(ini_path(), *c.ini);
        }
        RunSettings settings = read_run_settings(ini_path().c_str());
        EXPECT_EQ(settings.mgr_restart_hour, c.expected.mgr_restart_hour);
        EXPECT_EQ(settings.bif_feedback_enable, c.expected.bif_feedback_enable);
        EXPECT_EQ(settings.bif_feedback_hour, c.expected.bif_feedback_hour);
        EXPECT_EQ(settings.bif_feedback_wday, c.expected.bif_feedback_wday);
        EXPECT_EQ(log(), c.expected_log);
    }
}

// Follows stop_old_run from the pid file to its result and compares result, process calls and log
// together. A pid that reads as 0 ends as stale before any process call. A usable pid is first
// checked for being a job runner, then probed with signal 0, and only then sent SIGTERM.
TEST_F(JobRunnerRunSetupTest, OldRunIsProbedAndTerminatedWithRetries) {
    const std::string exists = main_line("The old pid file '" + pid_path() + "' exists", 274);
    const std::string stopped = main_line("The old process '4242' is already stopped", 307);
    const std::string running = main_line("The old process '4242' is running", 285);
    // The number logged counts from 0, so the line after the first failed send says iKillTime=0.
    auto retry = [](int n) {
        return main_line("Try to kill the old one, iKillTime=" + std::to_string(n), 291);
    };
    // The order matters: when the pid belongs to another program, the calls stop after the first
    // entry and not even signal 0 is sent.
    const std::vector<std::string> probe = {"is_job_runner 4242", "kill 4242 0"};
    const std::string term = "kill 4242 15";
    const std::string pause = "sleep 10";
    struct {
        const char* name;
        std::optional<std::string> pid_file;
        bool runner;
        int probe_result;
        std::vector<int> term_results;
        OldRunResult expected;
        std::vector<std::string> expected_calls;
        std::vector<std::string> expected_log;
    } cases[] = {
        {"no pid file", std::nullopt, true, 0, {}, OldRunResult::kNoPidFile, {}, {}},
        {"empty pid file", "", true, 0, {}, OldRunResult::kStale, {}, {exists}},
        {"pid zero", "0", true, 0, {}, OldRunResult::kStale, {}, {exists}},
        {"negative pid", "-1", true, 0, {}, OldRunResult::kStale, {}, {exists}},
        {"not a number", "none", true, 0, {}, OldRunResult::kStale, {}, {exists}},
        {"another program took the id",
         "4242",
         false,
         0,
         {},
         OldRunResult::kStopped,
         {"is_job_runner 4242"},
         {exists, stopped}},
        {"probe fails", "4242", true, -1, {}, OldRunResult::kStopped, probe, {exists, stopped}},
        {"first SIGTERM succeeds",
         "4242\n",
         true,
         0,
         {0},
         OldRunResult::kSignalled,
         {probe[0], probe[1], term},
         {exists, running}},
        {"two sends fail, the third succeeds",
         "4242",
         true,
         0,
         {-1, -1, 0},
         OldRunResult::kSignalled,
         {probe[0], probe[1], term, pause, term, pause, term},
         {exists, running, retry(0), retry(1)}},
        {"ended between probe and SIGTERM",
         "4242",
         true,
         0,
         {-ESRCH},
         OldRunResult::kEndedMeanwhile,
         {probe[0], probe[1], term},
         {exists, running}},
        {"refused, then ended during the pause",
         "4242",
         true,
         0,
         {-EPERM, -ESRCH},
         OldRunResult::kEndedMeanwhile,
         {probe[0], probe[1], term, pause, term},
         {exists, running, retry(0)}},
        {"every send refused",
         "4242",
         true,
         0,
         {-EPERM, -EPERM, -EPERM, -EPERM, 0},
         OldRunResult::kCannotKill,
         {probe[0], probe[1], term, pause, term, pause, term, pause, term},
         {exists, running, retry(0), retry(1), retry(2)}},
        {"every send fails",
         "4242",
         true,
         0,
         {-1, -1, -1, -1, 0},
         OldRunResult::kCannotKill,
         {probe[0], probe[1], term, pause, term, pause, term, pause, term},
         {exists, running, retry(0), retry(1), retry(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(pid_path().c_str());
        test::write_file(log_file(), "");
        if (c.pid_file) {
            test::write_file(pid_path(), *c.pid_file);
        }
        // A new fake for each case starts with an empty call list and with its script at the first
        // entry.
        FakeProcessControl control;
        control.runner = c.runner;
        control.probe_result = c.probe_result;
        control.term_results = c.term_results;
        EXPECT_EQ(stop_old_run(pid_path(), control), c.expected);
        EXPECT_EQ(control.calls, c.expected_calls);
        EXPECT_EQ(log(), c.expected_log);
    }
}

// Something other than a regular file at the pid path leads to the same result as no file at all:
// no process call and no log line.
TEST_F(JobRunnerRunSetupTest, PidFileThatIsNoRegularFileCountsAsMissing) {
    for (const auto& c : test::kPlantedInputs) {
        SCOPED_TRACE(c.name);
        test::write_file(log_file(), "");
        // Has to stop the test on failure: with nothing planted, stop_old_run would return the
        // same result and the checks below would pass without having tested anything.
        ASSERT_TRUE(test::plant(c.kind, pid_path()));
        FakeProcessControl control;
        EXPECT_EQ(stop_old_run(pid_path(), control), OldRunResult::kNoPidFile);
        EXPECT_EQ(control.calls, std::vector<std::string>{});
        EXPECT_EQ(log(), std::vector<std::string>{});
        // Frees the path for the next case. remove also deletes an empty directory, which unlink
        // would not do.
        ASSERT_EQ(remove(pid_path().c_str()), 0);
    }
}

// The fake would confirm the pid as a live job runner and accept the signal, so the empty call
// list shows that the comparison with the own pid comes before any process call. Without it a run
// could terminate itself after its pid was reused.
TEST_F(JobRunnerRunSetupTest, OwnPidInTheFileIsNeverSignalled) {
    test::write_file(pid_path(), std::to_string(getpid()));
    FakeProcessControl control;
    EXPECT_EQ(stop_old_run(pid_path(), control), OldRunResult::kStopped);
    EXPECT_EQ(control.calls, std::vector<std::string>{});
}

TEST_F(JobRunnerRunSetupTest, ForeignProcessWithTheOldIdSurvives) {
    // A real process whose executable is not named varotasks stands for a program that was given
    // the old run's pid after that run had ended.
    const test::Sleeper foreign("/bin/sleep");
    ASSERT_TRUE(foreign.started());
    const pid_t child = foreign.pid();
    test::write_file(pid_path(), std::to_string(child));

    RealProcessControl control;
    EXPECT_EQ(stop_old_run(pid_path(), control), OldRunResult::kStopped);
    // The result alone would not show a stray signal, so the process itself is checked too.
    EXPECT_TRUE(foreign.alive()) << "the foreign process was hit";
    const std::vector<std::string> lines = log();
    // Taking the last element of an empty vector is undefined, so the test has to stop here when
    // nothing was logged.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              main_line("The old process '" + std::to_string(child) + "' is already stopped", 307));
}

TEST_F(JobRunnerRunSetupTest, LiveEarlierRunReceivesSigterm) {
    // The process is recognised by the name of its executable file. A copy of sleep stored as
    // varotasks therefore passes for an earlier run, although its code is that of sleep.
    const std::string runner_copy = test::copy_of_sleep(root_ + "/bin/varotasks");
    test::Sleeper earlier_run(runner_copy, runner_copy);
    ASSERT_TRUE(earlier_run.started());
    const pid_t child = earlier_run.pid();
    test::write_file(pid_path(), std::to_string(child));

    RealProcessControl control;
    // This result says that the signal was sent, not that the process has ended; the child's wait
    // status below shows what the signal did.
    EXPECT_EQ(stop_old_run(pid_path(), control), OldRunResult::kSignalled);
    const int status = earlier_run.reap();
    // WTERMSIG has a meaning only when the child was ended by a signal, hence the check before it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    const std::vector<std::string> lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              main_line("The old process '" + std::to_string(child) + "' is running", 285));
}

TEST_F(JobRunnerRunSetupTest, EndedProcessCountsAsStopped) {
    // The pid of a child that is already gone, as the pid file would hold after a run that ended
    // without removing it.
    const pid_t child = test::ended_pid();
    // A failed fork gives -1, which as a pid names every process.
    ASSERT_GT(child, 1) << "no child could be started";
    test::write_file(pid_path(), std::to_string(child));
    RealProcessControl control;
    EXPECT_EQ(stop_old_run(pid_path(), control), OldRunResult::kStopped);
    // Only probed: should the id have been handed out again meanwhile, its new
    // process is sent nothing.
    EXPECT_EQ(control.send_signal(child, 0), -ESRCH);
}

TEST_F(JobRunnerRunSetupTest, WritePidReplacesTheFileWithTheBareNumber) {
    // The old content is longer than the new number, so a write that does not truncate would show:
    // 42 over 123456789 would leave 423456789.
    test::write_file(pid_path(), "123456789\n");
    EXPECT_TRUE(_writePID(42, pid_path().c_str()));
    EXPECT_EQ(test::read_file(pid_path()), "42");

    // The parent directory does not exist, so the file cannot be created. The failure has to
    // appear both in the return value and in the log, with pid and path.
    std::string unwritable = root_ + "/missing/varotasks.pid";
    EXPECT_FALSE(_writePID(42, unwritable.c_str()));
    EXPECT_EQ(log(), std::vector<std::string>{"[varotasks: _writePID] Cannot write pid file, "
                                              "pid=42, filename=" +
                                              unwritable + " (134)"});
}

TEST_F(JobRunnerRunSetupTest, WritePidNeverWritesThroughALinkOrIntoASpecialFile) {
    // A file outside the pid path whose content must survive; a write that followed a planted link
    // would replace it with the pid.
    const std::string canary = root_ + "/canary";
    const std::string message =
        "[varotasks: _writePID] Cannot write pid file, pid=42, filename=" + pid_path() + " (134)";
    for (const auto& c : test::kPlantedOutputs) {
        SCOPED_TRACE(c.name);
        test::write_file(canary, "canary");
        test::write_file(log_file(), "");
        // Stops the test on failure, since a path left free would let the write succeed for a
        // reason unrelated to this case.
        ASSERT_TRUE(test::plant(c.kind, pid_path(), canary));
        EXPECT_FALSE(_writePID(42, pid_path().c_str()));
        EXPECT_EQ(log(), std::vector<std::string>{message});
        EXPECT_EQ(test::read_file(canary), "canary");
        // A link may also point to a name that does not exist yet. Opening it for creation would
        // make that file, so its absence is checked as well as the canary's content.
        EXPECT_FALSE(test::path_exists(test::absent_target(pid_path())));
        // Deletes a link itself and not the file it points to, so the canary stays in place.
        ASSERT_EQ(remove(pid_path().c_str()), 0);
    }
}

// The mode given when a file is created is reduced by the umask: 0644 under 0077 would leave 0600,
// and 0666 under 0000 would stay 0666. Getting 0644 under both masks shows that the result does
// not depend on the caller's mask.
TEST_F(JobRunnerRunSetupTest, WritePidCreatesMode0644WhateverTheUmask) {
    for (mode_t mask : {0000, 0077}) {
        SCOPED_TRACE(mask);
        // The mode applies on creation, so each round has to begin without the file.
        unlink(pid_path().c_str());
        mode_t old_mask = umask(mask);
        bool written = _writePID(42, pid_path().c_str());
        // The umask belongs to the whole process. It is restored before the first assertion
        // because a failing ASSERT returns from the test at once.
        umask(old_mask);
        ASSERT_TRUE(written);
        struct stat status;
        ASSERT_EQ(stat(pid_path().c_str(), &status), 0);
        // st_mode also holds the file type; the mask keeps just the permission and special bits.
        EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
}

// What the schedule was handed, and what the pid file held meanwhile.
struct ScheduleRecord {
    // Stays false when the schedule is not reached, which tells that apart from a call with
    // default values.
    bool called = false;
    std::string root;
    RunSettings settings;
    RunTime time;
    std::string pid_file;
};

TEST_F(JobRunnerRunSetupTest, NormalRunHandsOverAndCleansUp) {
    test::write_file(ini_path(),
                     "[varo_manager]\nmgr_restart_hour=4\n[bif]\nbif_feedback_enable=no\n"
                     "bif_feedback_hour=6\nbif_feedback_wday=3\n");
    FakeProcessControl control;
    ScheduleRecord record;
    auto schedule = [&](const std::string& root, const RunSettings& settings, const RunTime& t) {
        // The pid file has to be read inside the callback because run_varotasks removes it before
        // it returns.
        record = {true, root, settings, t, test::read_file(pid_path())};
    };
    unlink(log_file().c_str());  // this run is the day's first
    EXPECT_EQ(run_varotasks(control, schedule), 0);

    ASSERT_TRUE(record.called);
    EXPECT_EQ(record.root, root_);
    EXPECT_EQ(record.settings.mgr_restart_hour, 4);
    EXPECT_FALSE(record.settings.bif_feedback_enable);
    EXPECT_EQ(record.settings.bif_feedback_hour, 6);
    EXPECT_EQ(record.settings.bif_feedback_wday, 3);
    // These five values come from the fake's local_time and show that the time read at the start
    // is passed on field by field.
    EXPECT_EQ(record.time.mday, 7);
    EXPECT_EQ(record.time.wday, 4);
    EXPECT_EQ(record.time.hour, 9);
    EXPECT_EQ(record.time.min, 3);
    EXPECT_EQ(record.time.sec, 5);
    EXPECT_EQ(record.pid_file, std::to_string(getpid()));
    EXPECT_FALSE(test::path_exists(pid_path()));
    // The complete log of a run without an earlier pid file: the settings lines stand between
    // Enter and Left, with nothing about an old process.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         main_line("Enter", 193), main_line("mgr_restart_hour = 4", 221),
                         main_line("bif_feedback_enable is : 0", 236),
                         main_line("feedback_bif_hour is : 6", 249),
                         main_line("feedback_bif_wday is : 3", 263), main_line("Left", 636)}));
}

// The report's clock reads and lines, each with the debug log's text at that
// moment ("absent" while there is no file).
class LogWatchingSink : public ReportSink {
  public:
    explicit LogWatchingSink(std::string log_file) : log_file_(std::move(log_file)) {}

    void journal(int, const std::string& text) override { note("journal: " + text); }
    void metrics(const std::string&) override { note("metrics"); }
    time_t wall_clock() override {
        note("wall clock");
        return 0;
    }
    long long steady_milliseconds() override {
        note("steady clock");
        return 0;
    }

    struct Effect {
        std::string what;
        std::string log;
    };
    std::vector<Effect> effects;

  private:
    void note(const std::string& what) {
        effects.push_back(
            {what, test::path_exists(log_file_) ? test::read_file(log_file_) : "absent"});
    }
    const std::string log_file_;
};

// The debug log is set up before anything else of the run: the report's
// start (its clocks and its journal line) finds the day's file created, or
// the separator appended, and nothing logged yet.
TEST_F(JobRunnerRunSetupTest, DebugLogIsSetUpBeforeTheJournalsStartLine) {
    const std::string earlier = "[03/07 08:00:01]: [varotasks: main] Left (636)\n";
    struct {
        const char* name;
        std::optional<std::string> log_before;
        std::string log_at_start;
    } cases[] = {
        {"the day's first run", std::nullopt, ""},
        {"a later run of the day", earlier, earlier + kLogSeparator + "\n"},
    };
    const std::string start = "journal: " + start_line(root_.c_str(), getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_file().c_str());
        if (c.log_before) {
            test::write_file(log_file(), *c.log_before);
        }
        test::write_file(pid_path(), "4242");
        FakeProcessControl control;
        LogWatchingSink sink(log_file());
        RunReport report(sink);
        auto schedule = [](const std::string&, const RunSettings&, const RunTime&) {};
        EXPECT_EQ(run_varotasks(control, schedule, report), 0);

        auto start_effect =
            std::find_if(sink.effects.begin(), sink.effects.end(),
                         [](const auto& e) { return e.what.rfind("journal", 0) == 0; });
        ASSERT_NE(start_effect, sink.effects.end()) << "no journal line";
        EXPECT_EQ(start_effect->what, start) << "the first journal line is not the start";
        for (auto effect = sink.effects.begin(); effect <= start_effect; ++effect) {
            SCOPED_TRACE(effect->what);
            EXPECT_EQ(effect->log, c.log_at_start);
        }
    }
}

// The file's content is compared as a whole number and not as a prefix. If the own pid is 4242,
// then 4242 with a newline matches, but 42420 belongs to someone else and stays.
TEST_F(JobRunnerRunSetupTest, PidFileIsRemovedOnlyWhileItNamesThisRun) {
    const std::string own = std::to_string(getpid());
    struct {
        const char* name;
        std::optional<std::string> content;
        bool expected_removed;
    } cases[] = {
        {"own pid", own, true},
        {"own pid and newline", own + "\n", true},
        {"a newer run's pid", "4242", false},
        {"own pid as a longer number", own + "0", false},
        {"empty", "", false},
        {"no file", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(pid_path().c_str());
        if (c.content) {
            test::write_file(pid_path(), *c.content);
        }
        EXPECT_EQ(remove_own_pid_file(pid_path(), getpid()), c.expected_removed);
        // A file is still there afterwards exactly when the case created one and it was not to be
        // removed.
        EXPECT_EQ(test::path_exists(pid_path()), c.content.has_value() && !c.expected_removed);
    }
}

// Without the check of the content, the older run would delete the newer run's pid file on its way
// out, and a later start would not find the newer run. The older run still ends normally with
// status 0.
TEST_F(JobRunnerRunSetupTest, NewerRunKeepsItsPidFileWhenAnOlderOneEnds) {
    FakeProcessControl control;
    auto schedule = [&](const std::string&, const RunSettings&, const RunTime&) {
        // A newer run took over while this one was still working.
        test::write_file(pid_path(), "4242");
    };
    EXPECT_EQ(run_varotasks(control, schedule), 0);
    EXPECT_EQ(test::read_file(pid_path()), "4242");
    const std::vector<std::string> lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), main_line("Left", 636));
}

TEST_F(JobRunnerRunSetupTest, RunEndsEarlyWithItsStatus) {
    const std::string own_pid = std::to_string(getpid());
    // Each row ends the run at a different step. A missing VARO_HOME gives status 0 with nothing
    // logged, while the other early ends give 255. The pid file shows how far the run got: 4242
    // remains if the old run could not be stopped, the own pid remains if the time could not be
    // read after writing it, and no file is left after a complete run.
    struct {
        const char* name;
        bool unset_home;
        bool remove_bin;
        std::optional<std::string> old_pid_file;
        std::vector<int> term_results;
        bool time_available;
        int expected_status;
        bool expected_schedule;
        std::optional<std::string> expected_pid_file;
        std::string expected_last_log;
    } cases[] = {
        {"no VARO_HOME", true, false, "4242", {}, true, 0, false, "4242", ""},
        {"old run cannot be killed",
         false,
         false,
         "4242",
         {-1, -1, -1, -1},
         true,
         255,
         false,
         "4242",
         main_line("Cannot kill the old process, exit", 299)},
        {"pid file cannot be written",
         false,
         true,
         std::nullopt,
         {},
         true,
         255,
         false,
         std::nullopt,
         "[varotasks: _writePID] Cannot write pid file, pid=" + own_pid +
             ", filename=" + pid_path() + " (134)"},
        {"no local time",
         false,
         false,
         std::nullopt,
         {},
         false,
         255,
         false,
         own_pid,
         main_line("Cannot get local time", 330)},
        {"old run ended before SIGTERM",
         false,
         false,
         "4242",
         {-ESRCH},
         true,
         0,
         true,
         std::nullopt,
         main_line("Left", 636)},
        {"old run signalled",
         false,
         false,
         "4242",
         {0},
         true,
         0,
         true,
         std::nullopt,
         main_line("Left", 636)},
    };
    // Fetched once before a case unsets VARO_HOME, so the same file is emptied and read back in
    // each round.
    const std::string our_log = log_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(pid_path().c_str());
        test::write_file(our_log, "");
        // rmdir accepts only an empty directory, so this has to come after the pid file was
        // unlinked above.
        if (c.remove_bin) {
            ASSERT_EQ(rmdir((root_ + "/bin").c_str()), 0);
        }
        if (c.old_pid_file) {
            test::write_file(pid_path(), *c.old_pid_file);
        }
        if (c.unset_home) {
            unsetenv("VARO_HOME");
        }
        FakeProcessControl control;
        control.term_results = c.term_results;
        control.time_available = c.time_available;
        bool scheduled = false;
        auto schedule = [&](const std::string&, const RunSettings&, const RunTime&) {
            scheduled = true;
        };
        EXPECT_EQ(run_varotasks(control, schedule), c.expected_status);
        // Puts back the variable and the directory that a case may have removed, before the checks
        // and the next round. Where bin still exists, mkdir just fails, and its result is not
        // used.
        setenv("VARO_HOME", root_.c_str(), 1);
        mkdir((root_ + "/bin").c_str(), 0755);

        EXPECT_EQ(scheduled, c.expected_schedule);
        EXPECT_EQ(test::path_exists(pid_path()), c.expected_pid_file.has_value());
        if (c.expected_pid_file) {
            EXPECT_EQ(test::read_file(pid_path()), *c.expected_pid_file);
        }
        std::vector<std::string> lines = log_lines_without_time(our_log);
        // An empty log is compared as empty text, which is what the case without VARO_HOME
        // expects.
        EXPECT_EQ(lines.empty() ? "" : lines.back(), c.expected_last_log);
    }
}

}  // namespace
}  // namespace jobrunner
