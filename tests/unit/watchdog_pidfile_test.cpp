// The watchdog's own pid file and the manager's, against real files and real
// processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pidfile.h"
#include "test_support.h"
#include "varomgrmon.h"

namespace watchdog {
namespace {

// Text goes in as a C string, so a zero byte ends it and the 99 behind it is never seen. Input
// without a leading number gives 0, the same as a real "0", so callers cannot tell the two apart.
// Where long has 64 bits, 99999999999 fits it, and INT_MAX can only come from a clamp to int; a
// plain narrowing would give 1215752191, a believable but wrong id.
TEST(WatchdogParsePidText, ReadsLikeStrtol) {
    struct {
        const char* name;
        const char* text;
        long expected;
    } const cases[] = {
        {"digits", "1234", 1234},
        {"blanks and newline", "  \t1234\n", 1234},
        {"plus sign", "+77", 77},
        {"negative", "-5", -5},
        {"zero", "0", 0},
        {"letters", "abc", 0},
        {"empty", "", 0},
        {"trailing text", "42abc", 42},
        {"zero byte ends it",
         "42\0"
         "99",
         42},
        {"beyond int saturates", "99999999999", INT_MAX},
        {"below int saturates", "-99999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_pid_text(c.text), c.expected);
    }
}

TEST(WatchdogManagerLinkTarget, LastComponentMustBeTheManager) {
    // One slash, 4086 letters and the eight characters of "/varomgr" make 4095 bytes, the longest
    // target accepted. One more letter gives 4096, which is refused although the last component is
    // right.
    const std::string longest = "/" + std::string(4095 - 9, 'd') + "/varomgr";
    const std::string too_long = "/" + std::string(4096 - 9, 'd') + "/varomgr";
    struct {
        const char* name;
        std::string target;
        bool expected;
    } const cases[] = {
        {"manager", "/opt/kelp/varo/bin/varomgr", true},
        {"name alone", "varomgr", true},
        {"watchdog itself", "/opt/kelp/varo/bin/varomgrmon", false},
        {"suffix", "/opt/varomgrx", false},
        {"prefix", "/opt/xvaromgr", false},
        {"replaced binary", "/opt/kelp/varo/bin/varomgr (deleted)", false},
        {"manager as folder", "/opt/varomgr/other", false},
        {"shorter than the name", "/varo", false},
        {"4095 bytes", longest, true},
        {"4096 bytes", too_long, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length is passed next to the text, and the two long cases turn on it.
        EXPECT_EQ(is_manager_link_target(c.target.c_str(), static_cast<long>(c.target.size())),
                  c.expected);
    }
}

// Claims the file in a child and reports what it found.
test::ChildOutcome claim_in_child(const std::string& path, mode_t mask = 022) {
    // The claim is made in a child because the lock lasts as long as the process that holds it. It
    // ends with the child, so a later claim on the same path starts free.
    return test::run_in_child([&] {
        umask(mask);
        const int result = is_already_running(path.c_str());
        // The claimed descriptor must not reach the scripts that we start.
        for (const int fd : test::open_descriptors()) {
            // The kernel reports the resolved path here, so a descriptor is found only if path
            // itself contains no symbolic link. One "cloexec=" is printed per open descriptor of
            // the file, so the expected output also shows that there is just one.
            if (test::link_target("/proc/self/fd/" + std::to_string(fd)) == path) {
                const int flags = fcntl(fd, F_GETFD);
                printf("cloexec=%d ", (flags & FD_CLOEXEC) != 0 ? 1 : 0);
            }
        }
        printf("result=%d", result);
    });
}

TEST(WatchdogIsAlreadyRunning, ClaimsFileWithIdAndZeroByte) {
    test::ScopedTempDir dir;
    const std::string path = dir / "varomgrmon.pid";
    struct {
        const char* name;
        const char* old_content;  // null: no file
        mode_t mask;
    } const cases[] = {
        {"new file", nullptr, 022},
        {"new file under a strict umask", nullptr, 077},
        {"left by a dead watchdog", "4194303999\0stale text", 022},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.old_content != nullptr) {
            // The explicit length keeps the text behind the zero byte. Building the string from
            // the pointer alone would stop after the digits, and the case would no longer show
            // that a longer old content is fully replaced.
            test::write_file(path, std::string(c.old_content, 21));
        }
        const test::ChildOutcome child = claim_in_child(path, c.mask);
        EXPECT_EQ(child.output, "cloexec=1 result=0");
        const std::string id = std::to_string(child.pid);
        // The child has already ended, so its id stays in the file after exit. A file left behind
        // is therefore normal, and the lock, not the file's existence, decides whether a watchdog
        // runs.
        EXPECT_EQ(test::read_file(path), id + std::string(1, '\0'));
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // A umask of 077 alone would turn 0644 into 0600, so the mode has to hold whatever umask
        // the watchdog inherits.
        EXPECT_EQ(status.st_mode & 0777, 0644u);
        // The next case must not find this file, or "new file" would no longer mean that.
        unlink(path.c_str());
    }
}

// Two pipes fix the order: the first child reports its claim through ready, then keeps the lock
// while it blocks on hold. The second claim thus runs while the lock is surely held.
TEST(WatchdogIsAlreadyRunning, SecondClaimFailsAndLeavesFileAlone) {
    test::ScopedTempDir dir;
    const std::string path = dir / "varomgrmon.pid";
    int hold[2];
    int ready[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t first = fork();
    if (first == 0) {
        // If the child kept its own copy of the write end, its read below would never see the end
        // of the pipe and it would wait for ever.
        close(hold[1]);
        const char result = static_cast<char>('0' + is_already_running(path.c_str()));
        (void)!write(ready[1], &result, 1);
        char ignored;
        (void)!read(hold[0], &ignored, 1);  // hold the lock until the test lets go
        // _exit() skips the exit handlers and stdio buffers copied from the test process by
        // fork().
        _exit(0);
    }
    close(hold[0]);
    // With this copy closed, a first child that dies early makes the read below return 0 instead
    // of blocking the test.
    close(ready[1]);
    char first_result = 0;
    ASSERT_EQ(read(ready[0], &first_result, 1), 1);
    EXPECT_EQ(first_result, '0');

    const test::ChildOutcome second = claim_in_child(path);
    // The refused claim also leaves its descriptor open, still with close-on-exec set, which is
    // why "cloexec=1" appears here too.
    EXPECT_EQ(second.output, "cloexec=1 result=1");
    EXPECT_EQ(test::read_file(path), std::to_string(first) + std::string(1, '\0'));

    close(hold[1]);
    close(ready[0]);
    // Waiting for the first child to end makes sure that its lock is gone before the last claim
    // tries the file.
    waitpid(first, nullptr, 0);
    EXPECT_EQ(claim_in_child(path).output, "cloexec=1 result=0") << "lock not released";
}

TEST(WatchdogIsAlreadyRunning, LockOutlivesOtherDescriptorsOfTheFile) {
    test::ScopedTempDir dir;
    const std::string path = dir / "varomgrmon.pid";
    // The manager's pid file as a link to ours: read on every pass.
    const std::string link = dir / "varomgr.pid";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const test::ChildOutcome child = test::run_in_child([&] {
        printf("claim=%d ", is_already_running(path.c_str()));
        // A POSIX record lock taken with fcntl() is dropped when its process closes any descriptor
        // of the file. These open and close pairs, and extract_pid() through the link, would lose
        // such a lock; the claim has to survive them.
        for (const std::string& name : {link, path}) {
            const int fd = open(name.c_str(), O_RDONLY);
            close(fd);
        }
        extract_pid(link.c_str());
        // Another process, forked from the holder, must still be refused.
        const test::ChildOutcome second =
            test::run_in_child([&] { printf("result=%d", is_already_running(path.c_str())); });
        printf("second: %s", second.output.c_str());
    });
    EXPECT_EQ(child.output, "claim=0 second: result=1");
    // The id is that of the outer child: the refused process has not written its own.
    EXPECT_EQ(test::read_file(path), std::to_string(child.pid) + std::string(1, '\0'));
}

// The folder "missing" does not exist, so the open fails. The function then ends the whole process
// with status 255 instead of returning, so it has to be called in a child.
TEST(WatchdogIsAlreadyRunning, UnopenablePathEndsQuietlyWith255) {
    test::ScopedTempDir dir;
    const test::ChildOutcome child =
        test::run_in_child([&] { is_already_running((dir / "missing/varomgrmon.pid").c_str()); });
    EXPECT_TRUE(child.exited_with(255)) << child.wait_status;
    EXPECT_EQ(child.output, "");
}

TEST(WatchdogIsAlreadyRunning, OnlyARegularFileIsClaimed) {
    test::ScopedTempDir dir;
    const std::string path = dir / "varomgrmon.pid";
    const std::string canary = dir / "canary";
    const std::string canary_text = "root's file\n";
    for (const auto& c : test::kPlantedOutputs) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so that damage done in one case is not reported again in the
        // next.
        test::write_file(canary, canary_text);
        ASSERT_TRUE(test::plant(c.kind, path, canary));
        const test::ChildOutcome child =
            test::run_bounded([&] { is_already_running(path.c_str()); });
        EXPECT_TRUE(child.exited_with(255)) << child.wait_status;
        EXPECT_EQ(child.output, "");
        EXPECT_EQ(test::read_file(canary), canary_text);
        // A claim must not create a file at the absent target either.
        EXPECT_FALSE(std::filesystem::exists(test::absent_target(path)));
        std::filesystem::remove_all(path);
        std::filesystem::remove(test::absent_target(path));
    }
}

// A copy of sleep under the given name, running until the test ends.
class NamedProcess : public test::Sleeper {
  public:
    // The base class is initialised before program_, so the path is built a second time instead of
    // being taken from the member.
    NamedProcess(const test::ScopedTempDir& dir, const std::string& name)
        : Sleeper(name, test::copy_of_sleep(dir / name)), program_(dir / name) {}
    const std::string& program() const { return program_; }

  private:
    std::string program_;
};

TEST(WatchdogExtractPid, TellsWhetherTheManagerRuns) {
    // Declared before the processes and so destroyed after them: the folder goes last.
    test::ScopedTempDir dir;
    const NamedProcess manager(dir, "varomgr");
    const NamedProcess suffixed(dir, "varomgrx");
    const NamedProcess prefixed(dir, "xvaromgr");
    const NamedProcess watchdog_name(dir, "varomgrmon");
    // Without this check, a process that failed to start could let the -1 cases pass for the wrong
    // reason.
    ASSERT_TRUE(manager.started() && suffixed.started() && prefixed.started() &&
                watchdog_name.started());
    const std::string id = std::to_string(manager.pid());
    struct {
        const char* name;
        std::string content;
        // 0 means that no usable id was found, -1 that there is an id but no running manager
        // behind it, and a positive value is the manager's id.
        int expected;
    } const cases[] = {
        {"empty", "", 0},
        {"letters", "abc", 0},
        {"zero", "0", 0},
        {"negative", "-5", 0},
        {"manager", id, manager.pid()},
        {"blanks and newline", "  " + id + "\n", manager.pid()},
        {"zero byte after the id", id + std::string(1, '\0') + "junk", manager.pid()},
        {"id ends at byte 127", std::string(127 - id.size(), ' ') + id, manager.pid()},
        {"id after byte 127", std::string(127, ' ') + id, 0},
        {"no such process", std::to_string(test::ended_pid()), -1},
        {"another program", std::to_string(getpid()), -1},
        {"name with suffix", std::to_string(suffixed.pid()), -1},
        {"name with prefix", std::to_string(prefixed.pid()), -1},
        {"the watchdog's name", std::to_string(watchdog_name.pid()), -1},
    };
    // Only the first 127 bytes count. A five-digit id after 122 blanks ends at byte 127 and is
    // found; after 127 blanks it lies wholly outside, only blanks are parsed, and the result is 0.
    const std::string path = dir / "varomgr.pid";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(path, c.content);
        EXPECT_EQ(extract_pid(path.c_str()), c.expected);
    }
    // A missing file gives the same 0 as an empty one.
    EXPECT_EQ(extract_pid((dir / "absent.pid").c_str()), 0);
}

TEST(WatchdogExtractPid, OnlyARegularFileIsRead) {
    test::ScopedTempDir dir;
    const NamedProcess manager(dir, "varomgr");
    ASSERT_TRUE(manager.started());
    const std::string path = dir / "varomgr.pid";
    const std::string target = dir / "real.pid";
    const std::string id = std::to_string(manager.pid());
    // The debug lines and the result.
    std::vector<test::PathCase> cases = test::planted_input_cases(path, "result=0");
    cases.push_back({"link to a regular file", test::link_to_file(path, target, id + "\n"),
                     "varomgrmon: process pid_file = " + path + "\nvaromgrmon: process[" + id +
                         "] is running\nresult=" + id});
    test::run_path_cases(cases, path, target, [&] {
        // With debugging on, the output also shows how far the function got: the link to a regular
        // file yields two debug lines, while the other cases expect the result alone.
        g_bDebug = true;
        printf("result=%d", extract_pid(path.c_str()));
    });
}

TEST(WatchdogExtractPid, ManagerWhoseProgramWasRemovedIsNotRecognised) {
    test::ScopedTempDir dir;
    const NamedProcess manager(dir, "varomgr");
    ASSERT_TRUE(manager.started());
    const std::string path = dir / "varomgr.pid";
    test::write_file(path, std::to_string(manager.pid()));
    // Recognised first, so that the -1 below can only come from the removal.
    ASSERT_EQ(extract_pid(path.c_str()), manager.pid());
    // The process keeps running, but Linux now shows its program link with " (deleted)" at the
    // end, the form that is_manager_link_target() refuses. A manager whose binary was replaced
    // while it runs therefore counts as not running.
    unlink(manager.program().c_str());
    EXPECT_EQ(extract_pid(path.c_str()), -1);
}

}  // namespace
}  // namespace watchdog
