// Start-up, daemonisation and signals of the watchdog.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shutdown_signal.h"
#include "startup.h"
#include "test_support.h"
#include "varomgrmon.h"

namespace watchdog {
namespace {

// F_GETFD only reads the descriptor's flags, so the question changes nothing; on a closed
// descriptor fcntl fails with -1, which is what makes this false.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// Follows the /proc link of descriptors 0, 1 and 2 and gives up at the first that is closed or
// leads elsewhere. /proc/self means the calling process, so a test about a child has to call it
// inside that child.
bool standard_descriptors_lead_to_null() {
    for (int fd = 0; fd < 3; ++fd) {
        if (test::link_target("/proc/self/fd/" + std::to_string(fd)) != "/dev/null") {
            return false;
        }
    }
    return true;
}

// The range is half-open: first is closed, end is not. Debug mode moves only the start, from 0 to
// 3, and an unlimited hard limit is replaced by 1024, because RLIM_INFINITY is no usable loop
// bound. A finite limit is taken as it is, even 1048576.
TEST(WatchdogDescriptorsToClose, RangeFollowsHardLimitAndMode) {
    struct {
        const char* name;
        rlim_t hard_limit;
        bool debug;
        unsigned int first;
        unsigned int end;
    } const cases[] = {
        {"finite limit", 4096, false, 0, 4096},
        {"debug keeps the standard three", 4096, true, 3, 4096},
        {"unlimited counts as 1024", RLIM_INFINITY, false, 0, 1024},
        {"unlimited in debug mode", RLIM_INFINITY, true, 3, 1024},
        {"very large limit", 1048576, false, 0, 1048576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DescriptorRange range = descriptors_to_close(c.hard_limit, c.debug);
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.end, c.end);
    }
}

// Descriptors 40..43 open; [41, 43) closed by each way of closing.
TEST(WatchdogCloseDescriptors, ClosesExactlyTheRange) {
    struct {
        const char* name;
        // Both ways have to fit one plain function pointer type; the lambda in the second row
        // captures nothing, so it converts to it.
        void (*close_range)(unsigned int, unsigned int);
    } const ways[] = {
        {"fast path", close_descriptors},
        {"listed in /proc",
         [](unsigned int first, unsigned int end) { close_listed_descriptors(first, end); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Descriptors are closed in a child process, so the test program keeps its own.
        const test::ChildOutcome child = test::run_in_child([&] {
            const int null_fd = open("/dev/null", O_RDONLY);
            // dup2 replaces whatever was at the target number, so all four are known to be open.
            // 40 and 43 are the neighbours that would reveal a range that is off by one.
            for (int fd = 40; fd <= 43; ++fd) {
                dup2(null_fd, fd);
            }
            // The end is exclusive: 41 and 42 go, 43 has to survive.
            way.close_range(41, 43);
            for (int fd = 40; fd <= 43; ++fd) {
                printf("%d:%s ", fd, is_open(fd) ? "open" : "closed");
            }
        });
        // kReturned is the status of a child whose body ran to its end, as opposed to one that
        // left through an exit of its own.
        EXPECT_TRUE(child.exited_with(test::kReturned));
        EXPECT_EQ(child.output, "40:open 41:closed 42:closed 43:open ");
    }
}

// Every other descriptor closes; the standard ones stay in debug mode (the
// output still reaches the pipe) and lead to /dev/null otherwise.
TEST(WatchdogCloseAllFile, StandardDescriptorsByModeOthersClosed) {
    // Separate bits, so one exit status reports both findings. Normal mode expects 0 | 2 = 2; if
    // descriptor 50 had stayed open as well, the status would be 3.
    constexpr int kOtherOpen = 1, kStandardToNull = 2;
    struct {
        const char* name;
        bool debug;
        std::string output;
        int exit_code;
    } const cases[] = {
        {"debug mode keeps them", true, "reached", 0},
        {"normal mode leads them to /dev/null", false, "", kStandardToNull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ChildOutcome child = test::run_in_child([&] {
            g_bDebug = c.debug;
            // Gives the child a descriptor well above the standard three, whose closing can be
            // checked in both modes.
            dup2(0, 50);
            close_all_file();
            printf("reached");
            // _exit does not flush stdio buffers, so without this call the text would be missing
            // in debug mode too and the two modes would look alike.
            fflush(stdout);
            // The verdict travels in the exit status because in normal mode printed text ends in
            // /dev/null and cannot reach the test.
            _exit((is_open(50) ? kOtherOpen : 0) |
                  (standard_descriptors_lead_to_null() ? kStandardToNull : 0));
        });
        EXPECT_TRUE(child.exited_with(c.exit_code)) << child.wait_status;
        EXPECT_EQ(child.output, c.output);
    }
}

TEST(WatchdogNormaliseVaroHome, TrailingSlashAndLengthRules) {
    // 511 characters is the longest value accepted; 512 is refused at the end of the test.
    const std::string longest(511, 'a');
    // The slash counts towards the 511 characters, and the stored root is then 510 long.
    const std::string longest_with_slash = std::string(510, 'a') + "/";
    struct {
        const char* name;
        const char* value;
        HomeStatus status;
        std::string root;
    } const cases[] = {
        {"absent", nullptr, HomeStatus::kMissing, ""},
        {"empty", "", HomeStatus::kMissing, ""},
        {"plain", "/opt/kelp/varo", HomeStatus::kOk, "/opt/kelp/varo"},
        {"one trailing slash removed", "/opt/kelp/varo/", HomeStatus::kOk, "/opt/kelp/varo"},
        {"only one of two slashes removed", "/opt/kelp/varo//", HomeStatus::kOk, "/opt/kelp/varo/"},
        {"single slash becomes empty root", "/", HomeStatus::kOk, ""},
        {"511 characters accepted", longest.c_str(), HomeStatus::kOk, longest},
        {"511 with slash", longest_with_slash.c_str(), HomeStatus::kOk, std::string(510, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char root[kVaroHomeSize];
        // Filling the buffer first makes a missing terminator visible, and gives the check of the
        // last byte below something to catch.
        memset(root, 'X', sizeof root);
        ASSERT_EQ(normalise_varo_home(c.value, root), c.status);
        // A missing value promises nothing about the buffer, so its contents are compared only
        // after kOk.
        if (c.status == HomeStatus::kOk) {
            EXPECT_EQ(std::string(root), c.root);
            EXPECT_EQ(root[kVaroHomeSize - 1], '\0');
        }
    }
    // A value that is too long must leave the caller's buffer as it was, not hold a shortened path
    // that could name some other directory.
    char root[kVaroHomeSize] = "untouched";
    EXPECT_EQ(normalise_varo_home(std::string(512, 'a').c_str(), root), HomeStatus::kTooLong);
    EXPECT_STREQ(root, "untouched");
}

TEST(WatchdogGetEnvVaroHome, StoresRootOrQuits) {
    // One character more than the longest accepted value.
    const std::string too_long(512, 'b');
    struct {
        const char* name;
        const char* value;  // null: unset
        // Quitting over a missing or overlong value ends the process with status 0, so the status
        // alone does not tell of a failure; the message does.
        int status;
        std::string output;
    } const cases[] = {
        {"unset", nullptr, 0, "Missing environment variable: VARO_HOME , quit\n"},
        {"empty", "", 0, "Missing environment variable: VARO_HOME , quit\n"},
        {"512 characters", too_long.c_str(), 0,
         "VARO_HOME = " + too_long + "\nvaromgrmon: VARO_HOME too long, quit\n"},
        {"stored without trailing slash", "/opt/kelp/varo/", test::kReturned,
         "varomgrmon: VARO_HOME=/opt/kelp/varo\nroot=/opt/kelp/varo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The function may end the process and the environment gets changed, so each row has a
        // child of its own.
        const test::ChildOutcome child = test::run_in_child([&] {
            g_bDebug = true;
            if (c.value == nullptr) {
                unsetenv("VARO_HOME");
            } else {
                // The last argument lets the row's value replace one inherited from the test's
                // environment.
                setenv("VARO_HOME", c.value, 1);
            }
            get_env_VARO_HOME();
            // Reached only if the function returned, so the root= text is absent from the expected
            // output of the rows that quit.
            printf("root=%s", g_varo_home);
        });
        EXPECT_TRUE(child.exited_with(c.status)) << child.wait_status;
        EXPECT_EQ(child.output, c.output);
    }
}

TEST(WatchdogCheckExeFile, AcceptsOnlyExecutableRegularFiles) {
    test::ScopedTempDir dir;
    test::write_file(dir / "exec0744", "#!/bin/sh\n", 0744);
    // The single execute bit for others is enough to be accepted; the check does not ask whether
    // the owner may run the file.
    test::write_file(dir / "exec0001", "#!/bin/sh\n", 0001);
    test::write_file(dir / "plain0644", "#!/bin/sh\n", 0644);
    // Mode 0755 gives the directory execute bits, so it can be refused only for not being a
    // regular file.
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    // Links are judged by their target: this one passes, and the dangling one is reported with
    // errno 2 (ENOENT), just like a missing file.
    ASSERT_EQ(symlink((dir / "exec0744").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
    struct {
        const char* name;
        std::string path;
        // 255 marks a refusal that ended the process; kReturned means the check let the caller go
        // on.
        int status;
        std::string output;
    } const cases[] = {
        {"mode 0744", dir / "exec0744", test::kReturned, ""},
        {"one execute bit", dir / "exec0001", test::kReturned, ""},
        {"link to executable", dir / "link", test::kReturned, ""},
        {"missing", dir / "none", 255,
         "varomgrmon: failed to access exe file " + (dir / "none") + " (errno:2)\n"},
        {"dangling link", dir / "dangling", 255,
         "varomgrmon: failed to access exe file " + (dir / "dangling") + " (errno:2)\n"},
        {"directory", dir / "folder", 255,
         "varomgrmon: not regular file  " + (dir / "folder") + "\n"},
        {"mode 0644", dir / "plain0644", 255,
         "varomgrmon: not executabe file  " + (dir / "plain0644") + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ChildOutcome child =
            test::run_in_child([&] { check_exe_file(c.path.c_str()); });
        EXPECT_TRUE(child.exited_with(c.status)) << child.wait_status;
        EXPECT_EQ(child.output, c.output);
    }
}

TEST(WatchdogCheckFiles, ChecksManagerProgramThenControlScript) {
    test::ScopedTempDir dir;
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "script").c_str(), 0755), 0);
    // The root is set inside the child, so each call starts from the directory as it stands then
    // and the test's own g_varo_home stays unchanged.
    const auto check = [&] {
        return test::run_in_child([&] {
            snprintf(g_varo_home, sizeof g_varo_home, "%s", dir.path().c_str());
            check_files();
        });
    };
    // Both files are missing here, yet only the manager program is named: it is checked first and
    // its failure ends the process.
    test::ChildOutcome child = check();
    EXPECT_TRUE(child.exited_with(255));
    EXPECT_EQ(child.output,
              "varomgrmon: failed to access exe file " + (dir / "bin/varomgr") + " (errno:2)\n");

    // An empty file will do, since the check goes by file type and mode and not by content.
    test::write_file(dir / "bin/varomgr", "", 0755);
    child = check();
    EXPECT_TRUE(child.exited_with(255));
    EXPECT_EQ(child.output, "varomgrmon: failed to access exe file " + (dir / "script/S99MANAGER") +
                                " (errno:2)\n");

    // With both files in place the check returns and prints nothing.
    test::write_file(dir / "script/S99MANAGER", "", 0755);
    child = check();
    EXPECT_TRUE(child.exited_with(test::kReturned));
    EXPECT_EQ(child.output, "");
}

TEST(WatchdogFormatSignalLine, MatchesTheDebugLine) {
    struct {
        const char* name;
        int signo;
        // The extreme row uses INT_MIN, whose absolute value does not fit an int, so formatting by
        // plain negation would overflow.
        long pid;
        // The size the function is told, not that of the real buffer, which stays at 96 bytes. It
        // includes the terminator: size 10 leaves nine characters, "****** Ha", and size 1 leaves
        // none.
        std::size_t size;
        std::string expected;
    } const cases[] = {
        {"SIGTERM", 15, 1234, 96, "****** HandleSIGTERM[15], pid = [1234] ******\n"},
        {"large pid", 2, 4194304, 96, "****** HandleSIGTERM[2], pid = [4194304] ******\n"},
        {"zero and negative", 0, -7, 96, "****** HandleSIGTERM[0], pid = [-7] ******\n"},
        {"extreme numbers", INT_MIN, LONG_MAX, 96,
         "****** HandleSIGTERM[" + std::to_string(INT_MIN) + "], pid = [" +
             std::to_string(LONG_MAX) + "] ******\n"},
        {"cut to fit", 15, 1234, 10, "****** Ha"},
        {"one byte", 15, 1234, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[96];
        // Without the filling, a zero already in the buffer could pass for the terminator checked
        // below.
        memset(buffer, 'X', sizeof buffer);
        // The result counts the characters actually written, not the length an uncut line would
        // have had as with snprintf; buffer[length] is therefore inside the given size.
        const std::size_t length = format_signal_line(buffer, c.size, c.signo, c.pid);
        EXPECT_EQ(std::string(buffer, length), c.expected);
        EXPECT_EQ(buffer[length], '\0');
    }
}

TEST(WatchdogHandleEvent, DebugModeArmsHandlerWithRestartAndNewSession) {
    const test::ChildOutcome child = test::run_in_child([] {
        g_bDebug = true;
        handle_event();
        for (const int signo : {SIGTERM, SIGINT, SIGUSR1}) {
            struct sigaction current;
            // A null new action makes sigaction report the current one without changing it.
            sigaction(signo, nullptr, &current);
            printf("%d:%s ", signo,
                   current.sa_handler == HandleSIGTERM && (current.sa_flags & SA_RESTART)
                       ? "armed"
                       : "not armed");
        }
        // A process whose session id equals its own pid leads its session, which is the state
        // setsid leaves behind.
        printf("session:%s\n", getsid(0) == getpid() ? "own" : "inherited");
        // SIGUSR1 comes first and must leave the flag at 0: it is handled and logged but requests
        // no shutdown. The flag is cleared in each round so that one signal's result cannot leak
        // into the next.
        for (const int signo : {SIGUSR1, SIGTERM, SIGINT}) {
            g_bShutdown_now = 0;
            // Text still in the stdio buffer has to reach the pipe before the handler's line, or
            // the order of the output would change.
            fflush(stdout);
            // raise returns only after the handler has run, so the flag can be read straight away.
            raise(signo);
            printf("flag=%d\n", static_cast<int>(g_bShutdown_now));
        }
    });
    ASSERT_TRUE(child.exited_with(test::kReturned)) << child.wait_status;
    const std::string pid = std::to_string(child.pid);
    EXPECT_EQ(child.output,
              "15:armed 2:armed 10:armed session:own\n"
              "****** HandleSIGTERM[10], pid = [" +
                  pid +
                  "] ******\nflag=0\n"
                  "****** HandleSIGTERM[15], pid = [" +
                  pid +
                  "] ******\nflag=1\n"
                  "****** HandleSIGTERM[2], pid = [" +
                  pid + "] ******\nflag=1\n");
}

TEST(WatchdogHandleEvent, NormalModeResetsDescriptorsQuietly) {
    const test::ChildOutcome child = test::run_in_child([] {
        g_bDebug = false;
        // 60 stands for an inherited descriptor far from the standard ones; 3 is checked as well,
        // being the first number after them.
        dup2(0, 60);
        handle_event();
        raise(SIGTERM);  // the handler prints nothing outside debug mode
        const bool ok = standard_descriptors_lead_to_null() && !is_open(60) && !is_open(3) &&
                        g_bShutdown_now == 1;
        // Standard output leads to /dev/null by now, so the result has to leave as the exit
        // status.
        _exit(ok ? 0 : 1);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.wait_status;
    EXPECT_EQ(child.output, "");
}

// The sleep of the pause, faked: counts the steps and can raise the flag.
volatile sig_atomic_t fake_flag = 0;
// The pause takes a plain function without arguments, so the fake keeps its state at namespace
// level; every row has to reset it.
unsigned int fake_steps = 0;
unsigned int fake_raise_at = 0;  // step at which the flag gets set; 0: never
void fake_sleep_one() {
    ++fake_steps;
    // Steps count from 1 because the increment comes first, which is why 0 can mean never.
    if (fake_steps == fake_raise_at) {
        fake_flag = 1;
    }
}

// Each step sleeps first and looks at the flag afterwards. A flag that is set beforehand therefore
// still costs one sleep, one raised in step 3 of 5 gives 3 steps, and zero seconds gives none in
// either case.
TEST(WatchdogInterruptiblePause, StopsAfterTheStepThatSeesTheFlag) {
    struct {
        const char* name;
        unsigned int seconds;
        bool flag_before;
        unsigned int raise_at;
        unsigned int steps;
    } const cases[] = {
        {"zero seconds", 0, false, 0, 0},
        {"zero seconds with flag", 0, true, 0, 0},
        {"full pause", 5, false, 0, 5},
        {"flag already set sleeps once", 5, true, 0, 1},
        {"flag set during the third step", 5, false, 3, 3},
        {"flag set in the last step", 5, false, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_flag = c.flag_before ? 1 : 0;
        fake_steps = 0;
        fake_raise_at = c.raise_at;
        // The returned count is compared with the fake's own count, so a wrong report of the right
        // number of sleeps would show too.
        EXPECT_EQ(interruptible_pause(c.seconds, fake_flag, fake_sleep_one), c.steps);
        EXPECT_EQ(fake_steps, c.steps);
    }
}

// A signal cuts each one-second sleep short, so check_sleep looks at the flag
// within milliseconds; one that never looked would go on for ever.
TEST(WatchdogCheckSleep, EndsOnShutdownRequest) {
    // The child inherits a copy of the stdio buffer; emptying it first keeps pending text from
    // being written twice.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        g_bShutdown_now = 1;
        test::cut_sleeps_short();
        // UINT_MAX seconds is about 136 years, so only the flag can end this call within the
        // test's patience.
        check_sleep(UINT_MAX);
        // Leaves without running the exit handlers inherited from the test program.
        _exit(0);
    }
    // Must come before the wait: a failed fork gives -1, which waitpid would take as any child.
    ASSERT_GT(pid, 0);
    int status = -1;
    // WNOHANG makes waitpid return 0 while the child still runs, so the test can give up instead
    // of hanging with it.
    const bool ended = test::poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    // After a timeout the child is ended and then collected with a blocking wait, so that no
    // process is left behind.
    if (!ended) {
        test::kill_started(pid);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "check_sleep ignored the shutdown flag";
    check_sleep(0);  // returns at once
}

TEST(WatchdogDebugSwitch, OnlyExactArgumentsAfterTheProgramName) {
    struct {
        const char* name;
        // The lists have no closing null pointer as a real argv has; the scan is bounded by the
        // count alone.
        std::vector<const char*> argv;
        bool debug;
    } const cases[] = {
        {"no arguments", {"varomgrmon"}, false},
        {"exact", {"varomgrmon", "-debug"}, true},
        {"double dash", {"varomgrmon", "--debug"}, false},
        {"upper case", {"varomgrmon", "-DEBUG"}, false},
        {"suffix", {"varomgrmon", "-debugx"}, false},
        {"anywhere, repeated", {"varomgrmon", "x", "-debug", "y", "-debug"}, true},
        {"program name not scanned", {"-debug"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_debug_switch(static_cast<int>(c.argv.size()), c.argv.data()), c.debug);
    }
}

TEST(WatchdogEnvironmentDefaults, OnlyAbsentVariablesGetDefaults) {
    struct {
        const char* name;
        // An empty value counts as present and is kept here, although get_env_VARO_HOME later
        // treats it as missing.
        const char* home;  // null: unset
        const char* library_path;
        std::string expected;
    } const cases[] = {
        {"both unset", nullptr, nullptr, "/opt/kelp/varo|/opt/kelp/varo/lib"},
        {"empty root kept", "", nullptr, "|/opt/kelp/varo/lib"},
        {"library path does not follow the root", "/srv/varo", nullptr,
         "/srv/varo|/opt/kelp/varo/lib"},
        {"both kept", "/srv/varo", "/usr/local/lib", "/srv/varo|/usr/local/lib"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ChildOutcome child = test::run_in_child([&] {
            // The conditional only picks which call to make. Unsetting matters as much as setting,
            // since the variable may be inherited from the test's environment.
            c.home ? setenv("VARO_HOME", c.home, 1) : unsetenv("VARO_HOME");
            c.library_path ? setenv("LD_LIBRARY_PATH", c.library_path, 1)
                           : unsetenv("LD_LIBRARY_PATH");
            set_environment_defaults();
            printf("%s|%s", getenv("VARO_HOME"), getenv("LD_LIBRARY_PATH"));
        });
        EXPECT_EQ(child.output, c.expected);
    }
}

TEST(WatchdogStartDaemon, ParentEndsWithOneAndChildGoesOn) {
    const test::ChildOutcome child = test::run_in_child([] {
        g_bDebug = true;
        // Forks: the process started by run_in_child is the parent here and ends inside this call.
        start_daemon();
        printf("continued\n");  // only the detached child gets here
    });
    // Status 1 is the parent's normal end, not a sign of failure.
    EXPECT_TRUE(child.exited_with(1)) << child.wait_status;
    int child_pid = 0;
    const std::string head =
        "varomgrmon: parent pid = " + std::to_string(child.pid) + "\nvaromgrmon: child pid = ";
    // The start has to match before the text after it is read, because the next line skips
    // head.size() characters.
    ASSERT_EQ(child.output.compare(0, head.size(), head), 0) << child.output;
    // The detached child's pid cannot be known beforehand, so it is taken from the output and then
    // used to rebuild the whole expected text.
    ASSERT_EQ(sscanf(child.output.c_str() + head.size(), "%d", &child_pid), 1);
    EXPECT_NE(child_pid, child.pid);
    EXPECT_EQ(child.output, head + std::to_string(child_pid) + "\ncontinued\n");
}

}  // namespace
}  // namespace watchdog
