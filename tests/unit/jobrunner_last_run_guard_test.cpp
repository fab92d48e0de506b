// The delayed tasks' last-run guard: the decision as a table, the /proc
// readings as tables, then identity checks and signals on real processes.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "last_run_guard.h"
#include "test_support.h"

namespace jobrunner {
namespace {

// Tests the guard in layers, from bare decisions to live processes. The tables feed
// decide_last_run made-up facts, and apply_last_run_guard a scripted FakePreviousRun, so both the
// verdict and the exact order of questions are checked without touching a process. The text
// readers get literal strings in the shape /proc gives them. The fixture then forks processes and
// hands their pids to runs_command_pattern and ProcessHandle; it records what it started so that
// teardown can end and reap it.
TEST(LastRunGuard, DecisionFromWhatIsKnown) {
    using D = GuardDecision;
    struct {
        const char* name;
        // The cells fill the fields by position, so reordering PreviousRunFacts would still
        // compile and shift the meaning of each row.
        PreviousRunFacts facts;  // valid, listed, cmdline, datable, recent
        GuardDecision expected;
    } cases[] = {
        {"nothing known", {false, false, false, false, false}, D::kGoOn},
        {"invalid pid, whatever else", {false, true, true, true, true}, D::kGoOn},
        {"not in the process list", {true, false, true, true, true}, D::kGoOn},
        {"recent run active", {true, true, true, true, true}, D::kGiveUp},
        {"recent, listed by digits only", {true, true, false, true, true}, D::kGiveUp},
        {"old run that is the task's", {true, true, true, true, false}, D::kEndOldRun},
        {"old, listed by digits only", {true, true, false, true, false}, D::kGoOn},
        {"file vanished, the task's", {true, true, true, false, false}, D::kGoOn},
        {"file vanished, recent flag left", {true, true, true, false, true}, D::kGoOn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_last_run(c.facts), c.expected);
    }
}

// Records every question and signal; the answers come from the row.
class FakePreviousRun : public PreviousRunEffects {
  public:
    // Signal 0 is the probe and gets `probe` without using up a scripted answer. Other signals
    // take terminate_results in turn and then 0, so an empty list means that the first SIGTERM is
    // accepted.
    int send(int signal_number) override {
        calls.push_back("signal " + std::to_string(signal_number));
        if (signal_number == 0) {
            return probe;
        }
        // sends_made moves only while scripted answers remain: it is an index into the list, not a
        // count of signals. `calls` holds the full record.
        return sends_made < terminate_results.size() ? terminate_results[sends_made++] : 0;
    }
    bool listed_in_process_list(const char* pattern, int pid) override {
        calls.push_back(std::string("ps ") + pattern + " " + std::to_string(pid));
        return listed;
    }
    bool runs_command(int pid, const char* pattern) override {
        calls.push_back("cmdline " + std::to_string(pid) + " " + pattern);
        return runs;
    }
    // Sets mtime even when it answers false, so a guard that used the time without looking at the
    // result would take the file for an old one and be caught by the "file vanished" row.
    bool modification_time(const char* path, time_t& mtime) override {
        calls.push_back(std::string("stat ") + path);
        mtime = kNow - age;
        return datable;
    }
    // Returns at once, so the guard's pauses show up in `calls` without slowing the test.
    void sleep_seconds(unsigned seconds) override {
        calls.push_back("sleep " + std::to_string(seconds));
    }

    static constexpr time_t kNow = 1700000000;
    // The defaults describe a live, listed, matching run with a file 600 s old, which must end in
    // kGiveUp. A row changes only the answer it is about.
    int probe = 0;
    bool listed = true;
    bool runs = true;
    bool datable = true;
    time_t age = 600;
    std::vector<int> terminate_results;
    size_t sends_made = 0;
    std::vector<std::string> calls;
};

// Comparing the whole call list makes one question too many fail as well as a wrong decision. An
// answer that settles the matter must stop the asking: after -ESRCH from the probe, "signal 0" is
// the only call.
TEST(LastRunGuard, AsksOnlyAsFarAsNeededThenActs) {
    using D = GuardDecision;
    using Calls = std::vector<std::string>;
    const char* kTask = "CheckPreFilterAC";
    const char* kFile = "/r/bin/CheckPreFilterAC_last.pid";
    // All four questions in order. The task is looked up by the pattern CheckPrefilterPR.jar, not
    // by its own name. Rows that pass the ps question expect the full list even when the command
    // line does not match, since the file's age is still asked for.
    const Calls kAsked = {"signal 0", "ps CheckPrefilterPR.jar 4321",
                          "cmdline 4321 CheckPrefilterPR.jar",
                          "stat /r/bin/CheckPreFilterAC_last.pid"};
    // Copies kAsked and appends what the guard does after deciding, so a row spells out only its
    // signals and pauses.
    const auto then = [&](Calls more) {
        Calls all = kAsked;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct {
        const char* name;
        const char* task;
        // Adjusts a fresh fake before the guard runs. The age limit belongs to the recent side:
        // 36000 s still gives up, 36001 s ends the old run.
        std::function<void(FakePreviousRun&)> world;
        D expected;
        Calls expected_calls;
    } cases[] = {
        {"previous run gone",
         kTask,
         [](FakePreviousRun& w) { w.probe = -ESRCH; },
         D::kGoOn,
         {"signal 0"}},
        {"not ours to signal",
         kTask,
         [](FakePreviousRun& w) { w.probe = -EPERM; },
         D::kGoOn,
         {"signal 0"}},
        {"task without a pattern",
         "BIFConnectFeedback",
         [](FakePreviousRun&) {},
         D::kGoOn,
         {"signal 0"}},
        {"not in the process list",
         kTask,
         [](FakePreviousRun& w) { w.listed = false; },
         D::kGoOn,
         {"signal 0", "ps CheckPrefilterPR.jar 4321"}},
        {"recent run active", kTask, [](FakePreviousRun&) {}, D::kGiveUp, kAsked},
        {"exactly 36000 s old", kTask, [](FakePreviousRun& w) { w.age = 36000; }, D::kGiveUp,
         kAsked},
        {"recent, listed by digits only", kTask, [](FakePreviousRun& w) { w.runs = false; },
         D::kGiveUp, kAsked},
        {"old run of the task", kTask, [](FakePreviousRun& w) { w.age = 36001; }, D::kEndOldRun,
         then({"signal 15", "sleep 1"})},
        {"old run refused twice, then sent", kTask,
         [](FakePreviousRun& w) {
             w.age = 86400;
             // Two refusals, then success: the guard sends SIGTERM three times and sleeps a second
             // after each, the accepted one included, which gives three signal and sleep pairs.
             w.terminate_results = {-EPERM, -EPERM, 0};
         },
         D::kEndOldRun,
         then({"signal 15", "sleep 1", "signal 15", "sleep 1", "signal 15", "sleep 1"})},
        {"old, listed by digits only", kTask,
         [](FakePreviousRun& w) {
             w.age = 86400;
             // Old enough to be ended, but the command line does not confirm that the pid is the
             // task's, so no SIGTERM may appear in the calls.
             w.runs = false;
         },
         D::kGoOn, kAsked},
        {"file vanished since it was read", kTask,
         [](FakePreviousRun& w) {
             w.age = 86400;
             w.datable = false;
         },
         D::kGoOn, kAsked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row, so `calls` and sends_made start empty.
        FakePreviousRun world;
        c.world(world);
        // The same kNow serves as the guard's clock and as the base of the file's time, so the age
        // it works out is exactly `age`, whatever the real time is.
        EXPECT_EQ(apply_last_run_guard(c.task, 4321, kFile, FakePreviousRun::kNow, world),
                  c.expected);
        EXPECT_EQ(world.calls, c.expected_calls);
    }
}

// To kill(), 0 and negative ids mean process groups or every process in reach, and 1 is init, so
// none of them may pass. The own and parent ids are passed in as plain numbers; 401 shows that
// only the exact parent, 400, is refused.
TEST(LastRunGuard, PidsThatAreNeverProbedOrSignalled) {
    const int own = 500, parent = 400;
    struct {
        int pid;
        bool expected;
    } cases[] = {
        {INT32_MIN, false}, {-1, false}, {0, false},  {1, false},        {own, false},
        {parent, false},    {2, true},   {401, true}, {INT32_MAX, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(pid_may_be_signalled(c.pid, own, parent), c.expected);
    }
}

TEST(LastRunGuard, ProcReadings) {
    struct {
        const char* name;
        // Built with an explicit length because the text holds NUL bytes, where a plain literal
        // would end. The first row is 5 + 5 + 21 = 31 bytes. The NUL at the end is dropped and the
        // others become blanks, so an empty argument leaves two blanks in a row.
        std::string raw;
        std::string expected;
    } cmdlines[] = {
        {"arguments joined", std::string("java\0-jar\0CheckPrefilterPR.jar\0", 31),
         "java -jar CheckPrefilterPR.jar"},
        {"one argument", std::string("sleep\0", 6), "sleep"},
        {"empty (a kernel thread)", "", ""},
        {"empty argument kept", std::string("a\0\0b\0", 5), "a  b"},
    };
    for (const auto& c : cmdlines) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joined_cmdline(c.raw.data(), c.raw.size()), c.expected);
    }

    struct {
        const char* text;
        // An id that does not fit an int32 is left out, and reading goes on with the next one:
        // "99999999999 5" gives just 5.
        std::vector<int> expected;
    } children[] = {
        {"", {}},
        {"123 ", {123}},
        {"123 456 7 ", {123, 456, 7}},
        {"99999999999 5", {5}},  // beyond int32 on every build
        {"2147483647 2147483648", {INT32_MAX}},
    };
    for (const auto& c : children) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pids_in_text(c.text), c.expected);
    }

    struct {
        const char* text;
        // The name in parentheses may itself hold blanks and parentheses, so the fields count from
        // the last ")": "4242 (a) b) (c) R 99" has parent 99. Text without a usable parent id
        // gives 0.
        int expected;
    } stats[] = {
        {"4242 (bash) S 17 4242 4242 0 -1", 17},
        {"4242 (a) b) (c) R 99 1 1", 99},
        {"4242 (java -jar x) S 1 1", 1},
        {"1 (init) S 0 1 1", 0},
        {"garbage", 0},
        {"", 0},
        {"4242 (x) S", 0},
        // Beyond int: never wrapped into a small id (4294967313 is 2^32 + 17).
        {"4242 (x) S 4294967313 1 1", 0},
        {"4242 (x) S 2147483648 1 1", 0},
        {"4242 (x) S 99999999999999999999 1", 0},
        {"4242 (x) S 2147483647 1 1", INT32_MAX},
    };
    for (const auto& c : stats) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parent_pid_from_stat(c.text), c.expected);
    }
}

// Real processes for the identity checks; all are ended when the test ends.
class LastRunGuardProcesses : public ::testing::Test {
  protected:
    // Runs after a failed ASSERT too. waitpid reaps only direct children, so it goes over started_
    // and not over children_, whose processes have another parent.
    void TearDown() override {
        for (pid_t pid : started_) {
            test::kill_started(pid);
            waitpid(pid, nullptr, 0);
        }
    }

    // A Java task's command line: its pattern in a later argument, never in
    // argument zero.
    pid_t start_task(const char* jar) {
        const pid_t pid = test::start_command_line("java", {"-jar", kJarFolder + jar});
        if (pid > 0) {
            // A failed start is not recorded: waitpid in teardown would take -1 as any child.
            started_.push_back(pid);
        }
        return pid;
    }

    // A plain sleep whose child runs the Java task `jar`, as a shell script's
    // process is the parent of the program it runs. Returns the parent.
    pid_t start_parent_of(const char* jar) {
        // The middle process alone learns the id of the child it forks, so the pipe carries that
        // id back to the test.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t parent = fork();
        if (parent == 0) {
            close(ready[0]);
            pid_t child = fork();
            if (child == 0) {
                test::exec_command_line("java", {"-jar", kJarFolder + jar});
            }
            // The child stays this process's child after the exec below.
            (void)!write(ready[1], &child, sizeof child);
            // exec keeps the process id and the children, so the forked copy becomes a plain sleep
            // with the Java task under it. The id has to be written before this, while the copy
            // still runs this code.
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            // Leaves without exit handlers or a flush of the output buffers copied from the test
            // process.
            _exit(127);
        }
        // If fork failed, this process would hold the last write end, and the read below would
        // wait forever instead of seeing the end of the pipe.
        close(ready[1]);
        pid_t child = 0;
        EXPECT_EQ(read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        close(ready[0]);
        if (parent > 0) {
            started_.push_back(parent);
        }
        children_.push_back(child);
        // Until each exec is done, both processes still show the test program's own command line,
        // and a pattern check would depend on timing.
        EXPECT_TRUE(test::poll_until([&] {
            return test::command_line_starts(parent, "sleep") &&
                   test::command_line_starts(child, "java");
        })) << "no exec seen";
        return parent;
    }

    const std::string kJarFolder = "/opt/kelp/varo/lib/";
    std::vector<pid_t> started_;
    std::vector<pid_t> children_;
};

// The pattern is searched in the joined command line, so it may run across arguments, and in the
// children's command lines as well. A null pattern must answer false even for the task itself.
TEST_F(LastRunGuardProcesses, CommandPatternInTheProcessOrAChild) {
    pid_t task = start_task("CheckPrefilterPR.jar");
    ASSERT_GT(task, 0);
    const test::Sleeper stranger("sleep");
    ASSERT_TRUE(stranger.started());
    pid_t script = start_parent_of("CheckPrefilterPR.jar");
    pid_t other_script = start_parent_of("Other.jar");
    const pid_t ended = test::ended_pid();
    struct {
        const char* name;
        pid_t pid;
        const char* pattern;
        bool expected;
    } cases[] = {
        {"the task itself", task, "CheckPrefilterPR.jar", true},
        {"pattern spans arguments", task, "-jar /opt/kelp/varo/lib/CheckPrefilterPR", true},
        {"another program", stranger.pid(), "CheckPrefilterPR.jar", false},
        {"the task as a child", script, "CheckPrefilterPR.jar", true},
        {"a child running something else", other_script, "CheckPrefilterPR.jar", false},
        {"ended process", ended, "CheckPrefilterPR.jar", false},
        {"no pattern", task, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runs_command_pattern(c.pid, c.pattern), c.expected);
    }
    // Teardown goes over started_ only, so the children are ended here.
    for (pid_t child : children_) {
        test::kill_started(child);
    }
}

// Whether this kernel gives pidfds. A handle that holds one reaches only the
// process it was opened on, also once that is reaped and its id handed out
// again; without one the handle signals the id.
bool pidfds_available() {
#ifdef SYS_pidfd_open
    // The own pid surely names a live process, so a failure means that the call is not available,
    // not that the process is missing.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd >= 0) {
        close(pidfd);
        return true;
    }
#endif
    return false;
}

// Ids stay below pid_max, which no one can raise past 1 << 22: this one
// never names a process, so a handle opened on it meets what a handle opened
// after its process's end meets, without the risk of reaching a process that
// took the id since.
constexpr pid_t kIdOfNoProcess = 1 << 22;

TEST_F(LastRunGuardProcesses, HandleProbesSignalsAndSeesTheEnd) {
    ProcessHandle on_no_process(kIdOfNoProcess);
    EXPECT_EQ(on_no_process.send(SIGTERM), -ESRCH);

    test::Sleeper sleeper("sleep");
    ASSERT_TRUE(sleeper.started());
    ProcessHandle handle(sleeper.pid());
    // Signal 0 delivers nothing; it only reports whether the process can be signalled.
    EXPECT_EQ(handle.send(0), 0);
    EXPECT_EQ(handle.send(SIGTERM), 0);
    // Until it is reaped, an ended process still accepts signals, so the -ESRCH checks have to
    // come after this.
    const int status = sleeper.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The id is free from here on: only a pidfd, bound to the reaped
    // process, may be signalled, never the id.
    if (!pidfds_available()) {
        // Ends the test here as skipped; the expectations above have already been checked.
        GTEST_SKIP() << "no pidfds: a handle would signal the reaped process's id";
    }
    EXPECT_EQ(handle.send(0), -ESRCH);
    EXPECT_EQ(handle.send(SIGTERM), -ESRCH);
}

}  // namespace
}  // namespace jobrunner
