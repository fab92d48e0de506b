// The control-script launcher against a temporary installation whose
// S99MANAGER stand-in records how it was called. The journal's lines show in
// the child's output, in order with what it prints.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "journal.h"
#include "launcher.h"
#include "test_support.h"
#include "varomgrmon.h"

namespace watchdog {
namespace {

TEST(WatchdogActionWord, CodesToWords) {
    struct {
        int action;
        const char* word;
    } const cases[] = {{0, "start"}, {1, "restart"}, {2, "stop"}, {3, ""}, {-1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_STREQ(action_word(c.action), c.word);
    }
}

class WatchdogLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((home_ / "script").c_str(), 0755), 0);
        record_ = home_ / "record";
    }
    // The stand-in appends its argument count and first argument, then runs `tail`.
    void install_script(const std::string& tail = "") {
        test::write_file(home_ / "script/S99MANAGER",
                         "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " + record_ + "\n" + tail,
                         0755);
    }
    // Runs `body` in a child that sees the temporary installation.
    test::ChildOutcome in_installation(const std::function<void()>& body) {
        return test::run_in_child([&] {
            snprintf(g_varo_home, sizeof g_varo_home, "%s", home_.path().c_str());
            set_journal_writer(test::print_journal_line);
            body();
        });
    }

    test::ScopedTempDir home_;
    std::string record_;
};

TEST_F(WatchdogLauncher, StartManagerPassesOneActionWordAndWaits) {
    // The stand-in records only after a pause longer than the launcher's own,
    // so the record is complete only if the launcher waited for it.
    install_script("sleep 3\necho done >> " + record_ + "\n");
    struct {
        int action;
        std::string recorded;
    } const cases[] = {
        {0, "1|start\ndone\n"},
        {7, "1|\ndone\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        unlink(record_.c_str());
        const test::ChildOutcome child =
            in_installation([&] { printf("%d", start_manager(c.action)); });
        EXPECT_EQ(child.output, "1");
        EXPECT_EQ(test::read_file(record_), c.recorded);
    }
}

TEST_F(WatchdogLauncher, MissingManagerScriptStillGivesOneAndOnlyTheJournalTells) {
    const test::ChildOutcome child = in_installation([] {
        g_bDebug = true;
        printf("%d\n", start_manager(0));
    });
    EXPECT_EQ(child.output, "journal err: could not start " + (home_ / "script/S99MANAGER") +
                                " start: No such file or directory\n1\n");
}

TEST_F(WatchdogLauncher, ScriptThatCannotRunForOtherReasonsIsJournalled) {
    struct {
        const char* name;
        std::string content;
        mode_t mode;
        std::string reason;
    } const cases[] = {
        {"not executable", "#!/bin/sh\n", 0644, "Permission denied"},
        {"bad interpreter", "#!/nonexistent/sh\n", 0755, "No such file or directory"},
        {"no format at all",
         std::string("\x7f"
                     "ELF\x01",
                     5),
         0755, "Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(home_ / "script/S99MANAGER", c.content, c.mode);
        const test::ChildOutcome child = in_installation([] { printf("%d\n", start_manager(1)); });
        EXPECT_EQ(child.output, "journal err: could not start " + (home_ / "script/S99MANAGER") +
                                    " restart: " + c.reason + "\n1\n");
    }
}

TEST_F(WatchdogLauncher, ProgramThatCannotRunIsReported) {
    const std::string missing = home_ / "rcVaro";
    const test::ChildOutcome child = in_installation([&] {
        printf("%d", launch_script(missing.c_str(), "rcVaro", "restart_others_hang", true));
    });
    EXPECT_EQ(child.output, "execl failed,script_file=" + missing +
                                ",cmd=rcVaro,param=restart_others_hang.errinfo="
                                "No such file or directory\n"
                                "journal err: could not start " +
                                missing + " restart_others_hang: No such file or directory\n1");
}

TEST_F(WatchdogLauncher, RestartHangProcessRunsTheSystemScript) {
    if (access("/etc/init.d/rcVaro", F_OK) == 0) {
        GTEST_SKIP() << "this host has a real /etc/init.d/rcVaro";
    }
    const test::ChildOutcome child = in_installation([] { printf("%d", restart_hang_process()); });
    EXPECT_EQ(child.output,
              "execl failed,script_file=/etc/init.d/rcVaro,cmd=rcVaro,param=restart_others_hang."
              "errinfo=No such file or directory\n"
              "journal err: could not start /etc/init.d/rcVaro restart_others_hang: "
              "No such file or directory\n1");
}

TEST_F(WatchdogLauncher, HungScriptIsLeftRunningAndReapedLater) {
    const std::string pid_record = home_ / "script_pid";
    test::write_file(home_ / "script/S99MANAGER",
                     "#!/bin/sh\necho $$ > " + pid_record + "\nexec sleep 60\n", 0755);
    const test::ChildOutcome child = in_installation([&] {
        g_bDebug = true;
        g_script_wait_limit_seconds = 1;
        const int result = start_manager(1);
        printf("result=%d strays=%zu\n", result, stray_script_count());
        const pid_t script = static_cast<pid_t>(atol(test::read_file(pid_record).c_str()));
        kill(script, SIGKILL);
        const bool reaped = test::poll_until([] {
            reap_stray_scripts();
            return stray_script_count() == 0;
        });
        // Reaped means gone for good: no zombie left to wait for.
        const bool no_zombie = waitpid(script, nullptr, WNOHANG) < 0 && errno == ECHILD;
        printf("reaped=%d no_zombie=%d\n", reaped, no_zombie);
    });
    EXPECT_EQ(child.output, "varomgrmon: script " + (home_ / "script/S99MANAGER") +
                                " still running after 1 seconds, not waiting any longer\n"
                                "journal err: " +
                                (home_ / "script/S99MANAGER") +
                                " restart still running after 1 seconds, no longer waited for\n"
                                "result=1 strays=1\nreaped=1 no_zombie=1\n");
}

// Pids, one a line, as the hung stand-ins recorded them.
std::vector<pid_t> recorded_pids(const std::string& path) {
    std::vector<pid_t> pids;
    std::istringstream lines(test::read_file(path));
    for (long pid = 0; lines >> pid;) {
        pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// Whether the child has ended; it is left for the launcher to reap.
bool has_ended(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

TEST_F(WatchdogLauncher, HungScriptCopiesAreCappedPerScriptAndResumeWhenOneEnds) {
    ASSERT_EQ(kMaxAbandonedCopiesPerScript, 2u) << "the expected lines below assume two copies";
    const std::string script = home_ / "script/S99MANAGER";
    const std::string pid_record = home_ / "script_pids";
    test::write_file(script, "#!/bin/sh\necho $$ >> " + pid_record + "\nexec sleep 60\n", 0755);
    const std::string other = home_ / "other";
    test::write_file(other, "#!/bin/sh\nexit 0\n", 0755);

    const test::ChildOutcome child = in_installation([&] {
        g_bDebug = true;
        g_script_wait_limit_seconds = 1;
        auto restart = [&] {
            const int result = start_manager(1);
            printf("result=%d copies=%zu\n", result, stray_script_count(script.c_str()));
        };
        restart();
        restart();
        restart();  // at the cap: skipped, at once
        printf("launch=%d\n", launch_script(script.c_str(), "S99MANAGER", "restart", false));
        // The cap counts copies of one script: another one still starts.
        printf("other=%d copies=%zu\n", launch_script(other.c_str(), "other", "x", false),
               stray_script_count());
        // One copy ends: the next launch reaps it and goes ahead.
        test::poll_until([&] { return recorded_pids(pid_record).size() == 2; });
        const pid_t first = recorded_pids(pid_record).front();
        kill(first, SIGKILL);
        test::poll_until([&] { return has_ended(first); });
        restart();
        const std::vector<pid_t> started = recorded_pids(pid_record);
        printf("started=%zu\n", started.size());
        for (const pid_t pid : started) {
            kill(pid, SIGKILL);
        }
    });
    const std::string abandoned = "varomgrmon: script " + script +
                                  " still running after 1 seconds, not waiting any longer\n"
                                  "journal err: " +
                                  script +
                                  " restart still running after 1 seconds, no longer waited for\n";
    const std::string skipped = "varomgrmon: script " + script +
                                ": 2 copies still running, launch skipped\n"
                                "journal err: " +
                                script + " restart not started: 2 copies still running\n";
    EXPECT_EQ(child.output, abandoned + "result=1 copies=1\n" + abandoned + "result=1 copies=2\n" +
                                skipped + "result=0 copies=2\n" + skipped +
                                "launch=2\nother=1 copies=2\n" + abandoned +
                                "result=1 copies=2\nstarted=3\n");
}

}  // namespace
}  // namespace watchdog
