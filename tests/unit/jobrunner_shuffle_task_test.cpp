// ShuffleTask: the pure steps as tables, then real launches in a temporary
// installation root (VARO_HOME points there for each test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "last_run_file.h"
#include "last_run_guard.h"
#include "shuffle_delay.h"
#include "shuffle_task.h"
#include "task_cmd_mapping.h"
#include "test_support.h"

namespace jobrunner {
namespace {

// Checks a task launcher from the inside out: seeding, random delay, sleeping, argument building
// and the guard against an earlier run are called directly with fixed inputs, then whole tasks are
// started through /bin/sh. The direct tests replace sleep with fake_sleep, which shares two global
// vectors with them, so each case must reset both before the call. The launch tests share a
// fixture that owns a temporary root, the per-task record of the last process id and one optional
// long-running process. They judge a launch from outside, by its wait status, a marker file, that
// record and whether the older process survived.
TEST(ShuffleTaskSeed, HashOfHostLine) {
    struct Case {
        const char* name;
        const char* line;
        int32_t expected;
    } cases[] = {
        {"letters and newline", "abc\n", 420},
        {"high byte counts as negative", "\xe9\n", -3},
        {"empty line", "", 0},
        {"no newline", "a", 97},
        {"position weights", "aa", 97 ^ 194},
    };
    // Each byte, taken as signed, is multiplied by its 1-based position and the products are
    // XORed: "abc\n" gives 97 ^ 196 ^ 297 ^ 40 = 420. The byte 0xe9 is -23, and -23 ^ 20 = -3, so
    // switching to unsigned bytes would change the seed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seed_hash_of_line(c.line), c.expected);
    }
}

// Reads from a temporary stream, so the limit is tested without depending on this machine's host
// name. The newline counts towards the 254 characters and is kept, which matters because the hash
// includes it.
TEST(ShuffleTaskSeed, HostLineKeepsAtMost254Characters) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"first line only", "host\nsecond\n", "host\n"},
        {"nothing to read", "", ""},
        {"cut at the limit", std::string(300, 'x'), std::string(254, 'x')},
        {"253 and newline fit", std::string(253, 'y') + "\n", std::string(253, 'y') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        fputs(c.input.c_str(), stream);
        rewind(stream);
        char line[kHostLineBufferSize];
        // Filling the buffer with a non-zero byte proves that read_host_line ends the string
        // itself, even when the stream is empty and nothing is read.
        memset(line, 'z', sizeof(line));
        read_host_line(stream, line);
        fclose(stream);
        EXPECT_EQ(std::string(line), c.expected);
    }
}

TEST(ShuffleTaskSeed, MixesHostNameWithTime) {
    // The array starts zeroed and gethostname is told it is one byte shorter, so the name stays
    // terminated even if it is cut.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    // The newline is added because the seed is built from a host line that still carries it;
    // without it the hash would differ.
    int32_t host_part = seed_hash_of_line((std::string(host) + "\n").c_str());
    ShuffleTask task("Seed", 0, true, nullptr, nullptr);
    int32_t before = static_cast<int32_t>(time(nullptr));
    int32_t seed = task.get_rand_seed();
    int32_t after = static_cast<int32_t>(time(nullptr));
    // XOR with the time undoes the mixing and leaves the host hash. The clock may tick during the
    // call, so a match with the second before or the second after is accepted.
    EXPECT_TRUE((seed ^ before) == host_part || (seed ^ after) == host_part);
}

TEST(ShuffleTaskDelay, DrawGivesOneToRange) {
    struct Case {
        const char* name;
        int r;
        int range;
        int expected;
    } cases[] = {
        {"zero draw still waits a second", 0, 600, 1},
        {"largest draw gives the whole range", 2147483647, 600, 600},
        {"half way", 1 << 30, 600, 301},
        {"just below a step", 3579139, 600, 1},
        {"just at a step", 3579140, 600, 2},
        {"one-second range", 2147483647, 1, 1},
    };
    // The expected values follow 1 + r * range / 2^31, rounded down. With range 600, r = 3579139
    // gives a product of 2147483400, just under 2^31 = 2147483648, so the delay is 1; one more
    // gives 2147484000 and the delay becomes 2. The largest draw stays below a full 600 steps, so
    // the result never reaches 601.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delay_from_draw(c.r, c.range), c.expected);
    }
}

// Records the seconds asked for in each fake sleep, in call order; tests compare it with the
// expected sequence.
std::vector<unsigned> g_sleeps;
// Scripted return values for the fake sleeps, one per call. As with the real sleep, non-zero means
// it was interrupted with that many seconds left.
std::vector<unsigned> g_sleep_results;

// Stands in for sleep without waiting. Once the script is used up it returns 7, so an empty script
// means every sleep is interrupted, and only the caller's own limit can end its loop.
unsigned fake_sleep(unsigned seconds) {
    g_sleeps.push_back(seconds);
    size_t call = g_sleeps.size() - 1;
    return call < g_sleep_results.size() ? g_sleep_results[call] : 7;
}

TEST(ShuffleTaskDelay, InterruptedSleepIsFollowedByAtMost19Seconds) {
    struct Case {
        const char* name;
        std::vector<unsigned> results;
        std::vector<unsigned> expected;
    } cases[] = {
        {"uninterrupted", {0}, {600}},
        {"interrupted twice", {500, 1, 1, 0}, {600, 1, 1, 1}},
        {"always interrupted",
         {},
         [] {
             std::vector<unsigned> sleeps(20, 1);
             sleeps[0] = 600;
             return sleeps;
         }()},
    };
    // After an interrupted first sleep the remaining time is not slept again; one-second sleeps
    // follow until one returns 0. In the second case 600 returns 500, then three sleeps of 1
    // return 1, 1 and 0, which ends the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_sleeps.clear();
        g_sleep_results = c.results;
        // The counter is shared with the random draw and caps the total at 20. Starting at 1
        // leaves room for the 600-second sleep and 19 follow-ups, which is the length of the list
        // in the last case.
        int counter = 1;  // one draw made
        sleep_with_follow_ups(600, counter, fake_sleep);
        EXPECT_EQ(g_sleeps, c.expected);
    }
}

// A send reports 0 or a negated errno. Success and -ESRCH both end the loop, as either way nothing
// is left to signal, while another error such as -EPERM leads to a new try, up to 11 sends. Every
// send is paired with a one-second pause, the last one included.
TEST(ShuffleTaskGuard, SigtermIsRetriedUntilSentOrTheProcessIsGone) {
    const std::vector<unsigned> eleven_pauses(11, 1);
    struct Case {
        const char* name;
        std::vector<int> results;  // one per send
        int expected_sends;
        std::vector<unsigned> expected_sleeps;
    } cases[] = {
        {"first send succeeds", {0}, 1, {1}},
        {"gone before the first send", {-ESRCH}, 1, {1}},
        {"refused, then sent", {-EPERM, -EPERM, 0}, 3, {1, 1, 1}},
        {"refused, then gone", {-EPERM, -ESRCH}, 2, {1, 1}},
        {"always refused", std::vector<int>(20, -EPERM), 11, eleven_pauses},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_sleeps.clear();
        // Zeros make each pause look complete; otherwise fake_sleep would fall back to its
        // interrupted result.
        g_sleep_results.assign(20, 0);
        size_t sent = 0;
        // at() throws when more sends are made than the case has results, so a loop that fails to
        // stop shows up as a test failure instead of reading past the vector.
        auto send = [&] { return c.results.at(sent++); };
        EXPECT_EQ(terminate_with_retries(send, fake_sleep), c.expected_sends);
        EXPECT_EQ(sent, static_cast<size_t>(c.expected_sends));
        EXPECT_EQ(g_sleeps, c.expected_sleeps);
    }
}

// Turns the pointer vector from build_argv into comparable text. Callers must end the list with
// nullptr, since a variadic function cannot tell how many arguments it was given.
std::vector<std::string> argv_of(const char* arg0, ...) {
    va_list rest;
    va_start(rest, arg0);
    std::vector<char*> argv = build_argv(arg0, rest);
    va_end(rest);
    std::vector<std::string> texts;
    // The last element is left out here and judged separately below: a null before the end would
    // show as "<null>", while a null at the end is the terminator that exec requires.
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        texts.push_back(argv[i] == nullptr ? "<null>" : argv[i]);
    }
    texts.push_back(argv.back() == nullptr ? "<end>" : "<missing end>");
    return texts;
}

TEST(ShuffleTaskArgv, ArgZeroThenArgumentsThenNull) {
    using Texts = std::vector<std::string>;
    EXPECT_EQ(argv_of("bash", nullptr), (Texts{"bash", "<end>"}));
    EXPECT_EQ(argv_of("bash", "/r/script/x.sh", nullptr),
              (Texts{"bash", "/r/script/x.sh", "<end>"}));
    EXPECT_EQ(argv_of("sh", "-c", "exit 3", "name", nullptr),
              (Texts{"sh", "-c", "exit 3", "name", "<end>"}));
}

TEST(ShuffleTaskTable, LookupIsByTheWholeExactName) {
    struct Case {
        const char* name;
        const char* task;
        const char* expected;
    } cases[] = {
        {"a row's name", "CheckPreFilterAC", task_cmd_mapping_table[1].cmd_pattern},
        {"the last row's name", "Feedback2BIFConnect", task_cmd_mapping_table[4].cmd_pattern},
        {"feedback task has no row", "BIFConnectFeedback", nullptr},
        {"case matters", "checkprefilterac", nullptr},
        {"whole name only", "CheckPreFilterA", nullptr},
        {"no longer name", "CheckPreFilterACX", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are const char pointers, so this compares addresses, not text: the lookup has
        // to return the table row's own pattern, not a copy of it.
        EXPECT_EQ(find_cmd_pattern(c.task), c.expected);
    }
}

// Overlong input is shortened rather than written past the buffer. The two limits differ by one:
// the ps command keeps 1023 characters and the record path 1022.
TEST(ShuffleTaskGuard, FormattedTextsAreCutAtTheirBuffer) {
    const std::string long_text(2000, 'p');
    char buffer[kPathBufferSize];
    format_ps_command(long_text.c_str(), 1, buffer);
    EXPECT_EQ(strlen(buffer), 1023u);
    format_last_run_path(long_text.c_str(), "Task", buffer);
    EXPECT_EQ(strlen(buffer), 1022u);
}

TEST(ShuffleTaskGuard, RecentMeansAtMost36000SecondsOld) {
    const time_t now = 1700000000;
    struct Case {
        const char* name;
        time_t mtime;
        bool expected;
    } cases[] = {
        {"just written", now, true},         {"exactly 36000 s old", now - 36000, true},
        {"36001 s old", now - 36001, false}, {"a day old", now - 86400, false},
        {"from the future", now + 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(last_run_is_recent(c.mtime, now), c.expected);
    }
}

TEST(ShuffleTaskObject, OwnsCopiesAndClampsDelay) {
    char name[] = "Task";
    char err[] = "/tmp/err";
    ShuffleTask task(name, -5, false, err, nullptr);
    // Changing the caller's arrays after construction shows that the task holds its own copies; if
    // it kept the pointers, the checks below would read "Xask" and "/Xmp/err".
    name[0] = 'X';
    err[1] = 'X';
    EXPECT_EQ(task.max_delay, 0);
    EXPECT_FALSE(task.wait_child);
    EXPECT_STREQ(task.task_name, "Task");
    EXPECT_STREQ(task.stderr_file, "/tmp/err");
    EXPECT_EQ(task.stdout_file, nullptr);

    ShuffleTask ten("Other", 10, true, nullptr, nullptr);
    EXPECT_EQ(ten.max_delay, 10);
    EXPECT_TRUE(ten.wait_child);
}

// ---- real launches ----

// How long a launched process may take to show what is expected of it.
constexpr std::chrono::seconds kLaunchLimit(30);

// Gives each test its own installation root with a bin folder, where the last-run records go, and
// ends the long-running process if a test leaves one behind.
class ShuffleTaskLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        std::filesystem::create_directory(root_ + "/bin");
    }

    void TearDown() override {
        // The check is needed because kill with -1 would signal every process this user may
        // signal. Waiting after SIGKILL reaps the child, so no zombie is left for later tests.
        if (sleeper_ > 0) {
            kill(sleeper_, SIGKILL);
            test::wait_status(sleeper_);
        }
    }

    std::string last_run_file(const char* task) const {
        return root_ + "/bin/" + task + "_last.pid";
    }

    // Backdates the record, since the guard takes the age of the earlier run from the file's
    // modification time and not from its content. An age of 600 makes it look written ten minutes
    // ago.
    void write_last_run(const char* task, const std::string& text, time_t age) const {
        test::write_file(last_run_file(task), text);
        struct timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= age;
        times[1] = times[0];
        ASSERT_EQ(utimes(last_run_file(task).c_str(), times), 0);
    }

    // A long-running process that shows the prefilter task's jar in the
    // process list, as the task does: in a later argument of "java -jar".
    void start_sleeper() {
        sleeper_ =
            test::start_command_line("java", {"-jar", "/opt/kelp/varo/lib/CheckPrefilterPR.jar"});
        ASSERT_GT(sleeper_, 0);
    }

    // With WNOHANG, waitpid returns 0 only while the child is still running. This works because
    // the process is a child of the test.
    bool sleeper_alive() const { return waitpid(sleeper_, nullptr, WNOHANG) == 0; }

    // Starts a task that leaves a marker file, waits for it and returns its
    // wait status.
    // The guard's pause after it signalled an old run is cut short, as a
    // signal cuts it short: the task then runs at once.
    int run_marker_task(const char* task_name) {
        const test::SleepCutter cutter;
        ShuffleTask task(task_name, 0, false, nullptr, nullptr);
        std::string command = "echo ran > " + marker();
        int pid = task.start("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        EXPECT_GT(pid, 0);
        last_child_ = pid;
        // A wait status of -1 does not count as a normal exit, so callers that check WIFEXITED
        // also fail when the launch itself failed.
        return pid > 0 ? cutter.wait_status(pid) : -1;
    }

    std::string marker() const { return root_ + "/marker"; }

    // Declaration order matters: the directory must exist before its path is copied and before
    // VARO_HOME points to it. Destruction runs in reverse, so the variable is restored before the
    // directory goes away.
    const test::ScopedTempDir temp_{"shuffle_task_test"};
    const std::string root_ = temp_.path();
    const test::ScopedEnvironment home_{"VARO_HOME", root_};
    pid_t sleeper_ = -1;
    int last_child_ = -1;
};

// With wait_child set, start returns the undecoded wait status, not the exit code, so callers need
// the W macros: exit 3 is 768 on Linux.
TEST_F(ShuffleTaskLaunch, WaitedForTaskReturnsRawStatusAndKeepsNoRecord) {
    ShuffleTask task("Waited", 0, true, nullptr, nullptr);
    int status = task.start("/bin/sh", "sh", "-c", "exit 3", nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(std::filesystem::exists(last_run_file("Waited")));
}

TEST_F(ShuffleTaskLaunch, UnwaitedTaskReturnsPidAndRecordsIt) {
    ShuffleTask task("Quick", 0, false, nullptr, nullptr);
    std::string command = "echo ran > " + marker();
    int pid = task.start("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    ASSERT_GT(pid, 0);
    // The launched process and this test run side by side, so the record may not be there yet when
    // start returns; reading it once would be a race. The content must be the bare digits, without
    // a newline.
    EXPECT_TRUE(test::poll_until(
        [&] { return test::read_file(last_run_file("Quick")) == std::to_string(pid); },
        kLaunchLimit));
    int status = test::wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(marker()), "ran\n");
}

TEST_F(ShuffleTaskLaunch, MissingProgramEndsWith127) {
    ShuffleTask waited("Missing", 0, true, nullptr, nullptr);
    int status = waited.start("/nonexistent/program", "program", nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);

    ShuffleTask unwaited("Missing", 0, false, nullptr, nullptr);
    int pid = unwaited.start("/nonexistent/program", "program", nullptr);
    ASSERT_GT(pid, 0);
    status = test::wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    // The record is present although the program could not be run, which shows that it is written
    // before exec is tried. It must hold the second launch's id, as the waited launch leaves none.
    EXPECT_EQ(test::read_file(last_run_file("Missing")), std::to_string(pid));
}

TEST_F(ShuffleTaskLaunch, RedirectsOnlyTheStreamsGiven) {
    struct Case {
        const char* name;
        bool to_err_file;
        bool to_out_file;
        const char* expected_err_file;
        const char* expected_out_file;
        const char* expected_inherited;
    } cases[] = {
        {"stderr only", true, false, "err\n", "old", "out\n"},
        {"stdout only", false, true, "old", "out\n", "err\n"},
        {"both", true, true, "err\n", "out\n", ""},
    };
    // The permission check below expects 0644, which depends on the process mask, so the mask is
    // fixed here and put back after the loop.
    mode_t old_mask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err_file = root_ + "/err.txt", out_file = root_ + "/out.txt";
        std::string inherited = root_ + "/inherited.txt";
        // The old text tells the outcomes apart: a file that is not a target keeps "old", and a
        // redirected one must be replaced, since appending would give "olderr\n".
        test::write_file(err_file, "old");
        test::write_file(out_file, "old");
        ShuffleTask task(nullptr, 0, true, c.to_err_file ? err_file.c_str() : nullptr,
                         c.to_out_file ? out_file.c_str() : nullptr);
        // The test's own stdout and stderr both lead to one file meanwhile.
        fflush(stdout);
        // Text still buffered in stdio would otherwise be written after the switch and land in the
        // inherited file, breaking the exact comparison.
        fflush(stderr);
        int saved_out = dup(1), saved_err = dup(2);
        int fd = open(inherited.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both descriptors come from one open and share a file offset, so output from the two
        // streams would follow on rather than overwrite each other.
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        int status = task.start("/bin/sh", "sh", "-c", "echo out; echo err >&2", nullptr);
        // The streams are restored before any check, so that failure messages reach the real
        // output and not the inherited file.
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(test::read_file(err_file), c.expected_err_file);
        EXPECT_EQ(test::read_file(out_file), c.expected_out_file);
        EXPECT_EQ(test::read_file(inherited), c.expected_inherited);
        if (c.to_err_file) {
            EXPECT_EQ(std::filesystem::status(err_file).permissions(),
                      std::filesystem::perms(0644));
        }
    }
    umask(old_mask);
}

// Something other than a plain record sits at the record's path, tied to a canary file. The launch
// must still succeed, leave the canary's text as it was and create nothing at the absent target.
TEST_F(ShuffleTaskLaunch, PlantedLastRunFileIsNeitherReadNorWrittenThrough) {
    const std::string canary = root_ + "/canary";
    const std::string last_run = last_run_file("CheckPreFilterAC");
    for (const auto& c : test::kPlantedOutputs) {
        SCOPED_TRACE(c.name);
        test::write_file(canary, "canary");
        // The marker from the previous round has to go, or a task that never ran would still seem
        // to have succeeded.
        std::filesystem::remove(marker());
        ASSERT_TRUE(test::plant(c.kind, last_run, canary));
        int status = run_marker_task("CheckPreFilterAC");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(test::read_file(marker()), "ran\n");
        EXPECT_EQ(test::read_file(canary), "canary");
        EXPECT_FALSE(std::filesystem::exists(test::absent_target(last_run)));
        // remove deletes a link itself and not what it points to, which frees the path for the
        // next round.
        ASSERT_EQ(remove(last_run.c_str()), 0);
    }
}

TEST_F(ShuffleTaskLaunch, RedirectionNeverFollowsALink) {
    const std::string canary = root_ + "/canary";
    const std::string out_file = root_ + "/out.txt";
    test::write_file(canary, "canary");
    ASSERT_EQ(symlink(canary.c_str(), out_file.c_str()), 0);
    ShuffleTask task(nullptr, 0, true, nullptr, out_file.c_str());
    // The shell sends its own output to /dev/null, so the canary check is about opening the target
    // alone: following the link and truncating would already empty the canary. Status 0 shows that
    // the link does not stop the task.
    int status = task.start("/bin/sh", "sh", "-c", "echo out >/dev/null", nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_file(canary), "canary");
}

// Each record is only 60 seconds old, so a recognised run would make the new task exit with 1.
// Running instead shows that the record was not accepted, and the record must then hold the new
// process id.
TEST_F(ShuffleTaskLaunch, NoRecognisedPreviousRunLetsTheTaskRun) {
    // This must come before the table, because the last case stores the live process's id. That
    // task has no command pattern, so even a running process cannot be recognised as its earlier
    // run.
    start_sleeper();
    const pid_t dead = test::ended_pid();
    struct Case {
        const char* name;
        const char* task;
        std::string content;  // nullopt-like: "<none>" leaves no file
    } cases[] = {
        {"no file", "CheckPreFilterAC", "<none>"},
        {"empty file", "CheckPreFilterAC", ""},
        {"no number", "CheckPreFilterAC", "abc"},
        {"zero", "CheckPreFilterAC", "0"},
        {"negative", "CheckPreFilterAC", "-5"},
        {"previous run ended", "CheckPreFilterAC", std::to_string(dead)},
        {"task without a row", "BIFConnectFeedback", std::to_string(sleeper_)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(marker());
        // The previous round left a record of its own launch here; the "no file" case needs it
        // gone, while "" stands for a file that exists but is empty.
        std::filesystem::remove(last_run_file(c.task));
        if (c.content != "<none>") {
            write_last_run(c.task, c.content, 60);
        }
        int status = run_marker_task(c.task);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(test::read_file(marker()), "ran\n");
        EXPECT_EQ(test::read_file(last_run_file(c.task)), std::to_string(last_child_));
    }
    EXPECT_TRUE(sleeper_alive());
}

TEST_F(ShuffleTaskLaunch, RecentActiveRunMakesTheNewOneGiveUp) {
    start_sleeper();
    std::string previous = std::to_string(sleeper_);
    // 600 seconds is well inside the 36000-second limit, so the guard gives way to the running
    // process: exit 1, no marker, and a record that still names the earlier run.
    write_last_run("CheckPreFilterAC", previous, 600);
    int status = run_marker_task("CheckPreFilterAC");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_EQ(test::read_file(last_run_file("CheckPreFilterAC")), previous);
    EXPECT_TRUE(sleeper_alive());
}

TEST_F(ShuffleTaskLaunch, OldActiveRunIsTerminatedAndTheNewOneRuns) {
    start_sleeper();
    // 36600 seconds is past the limit, so the running process counts as overdue and is ended
    // instead of blocking the new task.
    write_last_run("CheckPreFilterAC", std::to_string(sleeper_), 36000 + 600);
    int status = run_marker_task("CheckPreFilterAC");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(marker()), "ran\n");
    EXPECT_EQ(test::read_file(last_run_file("CheckPreFilterAC")), std::to_string(last_child_));
    // The guard has sent SIGTERM before the task ran, so the old run has
    // ended by now or very soon; TearDown ends it otherwise.
    int sleeper_status = 0;
    ASSERT_TRUE(test::poll_until(
        [&] { return waitpid(sleeper_, &sleeper_status, WNOHANG) == sleeper_; }, kLaunchLimit))
        << "the old run was not ended";
    // The poll has already reaped the process and its id may be reused, so it is cleared to keep
    // TearDown from signalling it.
    sleeper_ = -1;
    // Ending by SIGTERM, rather than by a normal exit or SIGKILL, ties the end of the old run to
    // the guard's signal.
    EXPECT_TRUE(WIFSIGNALED(sleeper_status) && WTERMSIG(sleeper_status) == SIGTERM);
}

// A process that took over an old run's id, next to one whose process-list
// line shows the task's command and those digits: the filter matches, but
// the process is not the task's and must not be signalled.
TEST_F(ShuffleTaskLaunch, StrangerWithAnOldRunsIdIsLeftAlone) {
    const test::Sleeper stranger("sleep");
    ASSERT_TRUE(stranger.started());
    const std::string digits = std::to_string(stranger.pid());
    // This process supplies the matching line: the jar name is its command and the stranger's id
    // its argument, so a text search for both finds it although the id belongs to another process.
    sleeper_ = test::start_command_line("CheckPrefilterPR.jar", {digits});
    ASSERT_GT(sleeper_, 0);
    char ps[kPathBufferSize];
    format_ps_command(find_cmd_pattern("CheckPreFilterAC"), stranger.pid(), ps);
    // Exit status 0 means the process-list filter found a match. Without this check the test could
    // pass merely because the filter matched nothing.
    ASSERT_EQ(system(ps), 0) << "the fixture does not fool the filter";

    // The record is made older than the limit so that a mistaken match would lead to SIGTERM; with
    // a recent one the new task would just give up.
    write_last_run("CheckPreFilterAC", digits, 36000 + 600);
    int status = run_marker_task("CheckPreFilterAC");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(marker()), "ran\n");
    EXPECT_EQ(test::read_file(last_run_file("CheckPreFilterAC")), std::to_string(last_child_));
    EXPECT_TRUE(stranger.alive()) << "the stranger was signalled";
}

}  // namespace
}  // namespace jobrunner
