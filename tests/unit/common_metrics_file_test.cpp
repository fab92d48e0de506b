// Publishing a metrics file, against real temporary folders, planted files
// and links, and (as root, in a private mount namespace of a forked child) a
// read-only mount, a folder the caller may not write and a full tmpfs. Every
// call also checks that it left no descriptor open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "metrics_file.h"
#include "test_support.h"

namespace {

constexpr char kName[] = "varotasks.prom";

// The temporary names of kName: hidden, not a "*.prom" file, with the
// writer's process id and 64 random bits.
std::string temporary_pattern(const std::string& pid = "[1-9][0-9]{0,9}") {
    return "\\.varotasks\\.prom\\.tmp\\." + pid + "\\.[0-9a-f]{16}";
}

// What one call did: "written", "not configured" or "skipped" and the errno's
// name, and whether a descriptor was left open.
std::string publish(const char* folder, const std::string& text, const char* name = kName) {
    const std::set<int> before = test::open_descriptors();
    int error = -1;
    const int result = varo_metrics_file_write(folder, name, text.data(), text.size(), &error);
    std::string summary;
    if (result == VARO_METRICS_WRITTEN) {
        summary = "written";
    } else if (result == VARO_METRICS_NOT_CONFIGURED) {
        summary = "not configured";
    } else if (result == VARO_METRICS_SKIPPED) {
        const char* error_name = strerrorname_np(error);
        summary = std::string("skipped ") + (error_name != nullptr ? error_name : "errno 0");
    } else {
        summary = "result " + std::to_string(result);
    }
    if (result != VARO_METRICS_SKIPPED && error != 0) {
        summary += " with errno " + std::to_string(error);
    }
    if (test::open_descriptors() != before) {
        summary += ", a descriptor left open";
    }
    return summary;
}

std::string publish(const std::string& folder, const std::string& text) {
    return publish(folder.c_str(), text);
}

// Every name in the folder (hidden ones too), sorted and comma-separated.
std::string listing(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

// What lies at a path, without following a link.
std::string kind_of(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        return "nothing";
    }
    if (S_ISLNK(status.st_mode)) {
        return "link to " + test::link_target(path);
    }
    if (S_ISFIFO(status.st_mode)) {
        return "FIFO";
    }
    if (S_ISDIR(status.st_mode)) {
        return "folder";
    }
    if (S_ISCHR(status.st_mode)) {
        return "character device";
    }
    return "file: " + test::read_file(path);
}

// A text of several pages, so that it takes more than one block.
std::string long_text() {
    std::string text;
    for (int i = 0; text.size() < 300 * 1024; ++i) {
        text += "varo_job_runs_total{job=\"task" + std::to_string(i) + "\"} " +
                std::to_string(i * 7) + "\n";
    }
    return text;
}

// Makes the calls of system call `number` in this process whose argument
// `argument` has every bit of `bits` (every call, when 0) fail with `error`,
// as a kernel or file system without that feature would. False when the
// filter cannot be set (another architecture, no seccomp).
bool refuse_system_call(int number, int argument, uint32_t bits, int error) {
#if defined(__x86_64__)
    constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    constexpr uint32_t kArchitecture = AUDIT_ARCH_I386;
#else
    return false;
#endif
    // The argument's low 32 bits (little-endian).
    const uint32_t argument_offset =
        offsetof(seccomp_data, args) + static_cast<uint32_t>(argument) * sizeof(uint64_t);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, bits, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
    };
    const sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The two ways a call makes its temporary file: unnamed where the file
// system has O_TMPFILE, named from the start where it has none (made so by
// a filter, as above). What lies in the folder must be safe from both.
struct WritePath {
    const char* name;
    bool unnamed;
};

class CommonMetricsFilePath : public ::testing::TestWithParam<WritePath> {};

INSTANTIATE_TEST_SUITE_P(Both, CommonMetricsFilePath,
                         ::testing::Values(WritePath{"unnamed", true}, WritePath{"named", false}),
                         [](const ::testing::TestParamInfo<WritePath>& info) {
                             return std::string(info.param.name);
                         });

// Runs a test's body in a child whose calls take `path`; what the child
// printed, ending in "body passed" when its checks held, or starting with
// "cannot set up: " when the path cannot be forced here.
std::string run_on_path(const WritePath& path, const std::function<void()>& body) {
    const test::ChildOutcome child = test::run_bounded([&] {
        if (!path.unnamed &&
            !refuse_system_call(SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP)) {
            printf("cannot set up: system call filter: %s", strerror(errno));
            return;
        }
        body();
        printf(::testing::Test::HasFailure() ? "\nbody failed" : "\nbody passed");
    });
    return child.exited_with(test::kReturned) ? child.output
                                              : child.output + "\nchild ended abnormally";
}

bool body_passed(const std::string& outcome) {
    const std::string passed = "\nbody passed";
    return outcome.size() >= passed.size() &&
           outcome.compare(outcome.size() - passed.size(), passed.size(), passed) == 0;
}

TEST(CommonMetricsFile, EachWriteReplacesTheFileWholeByRename) {
    test::ScopedTempDir dir;
    const std::string path = dir / kName;
    // Successive versions of the file: each is a new file renamed into place,
    // so a reader that opened the one before still reads it whole.
    const struct {
        const char* name;
        std::string text;
    } versions[] = {
        {"first, several pages", long_text()},
        {"shorter", "varo_last_run_seconds 1718000000\n"},
        {"empty", ""},
        {"several pages again", long_text() + "varo_up 1\n"},
    };
    // The collector must be able to read the file whatever the caller's umask.
    const mode_t old_umask = umask(077);
    std::string previous_text;
    ino_t previous_inode = 0;
    int reader = -1;
    for (const auto& version : versions) {
        SCOPED_TRACE(version.name);
        EXPECT_EQ(publish(dir.path(), version.text), "written");
        const std::string content = test::read_file(path);
        EXPECT_TRUE(content == version.text) << content.size() << " bytes";
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        EXPECT_NE(status.st_ino, previous_inode);
        EXPECT_EQ(listing(dir.path()), kName);
        if (reader >= 0) {
            std::string seen(previous_text.size() + 1, '\0');
            const ssize_t got = pread(reader, &seen[0], seen.size(), 0);
            ASSERT_GE(got, 0);
            seen.resize(static_cast<size_t>(got));
            EXPECT_TRUE(seen == previous_text)
                << "a reader of the version before saw it change (" << seen.size() << " bytes)";
            close(reader);
        }
        reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        previous_text = version.text;
        previous_inode = status.st_ino;
    }
    close(reader);
    umask(old_umask);
}

TEST(CommonMetricsFile, NoFolderIsNotConfiguredAndCreatesNothing) {
    test::ScopedTempDir dir;
    const std::string missing = dir / "textfile";
    const std::string deeper = dir / "node_exporter/textfile";
    const struct {
        const char* name;
        const char* folder;
    } cases[] = {
        {"unset", nullptr},
        {"empty", ""},
        {"missing", missing.c_str()},
        {"below a missing folder", deeper.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(publish(c.folder, "varo_up 1\n"), "not configured");
        EXPECT_EQ(listing(dir.path()), "");
    }
}

// A row over what lies at a path: how it is made, what the call gives (in a
// bounded child, so that an open that blocks fails the row, not the run), and
// what must lie at `probe` afterwards.
struct PlantedRow {
    const char* name;
    std::function<void()> make;
    std::string folder;
    std::string expected;
    std::string probe;
    std::string probe_kind;
};

void run_planted_rows(const std::vector<PlantedRow>& rows, const std::string& text,
                      const std::function<void(const PlantedRow&)>& also_check,
                      const std::function<void()>& clean) {
    for (const PlantedRow& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        const test::ChildOutcome child =
            test::run_bounded([&] { printf("%s", publish(row.folder, text).c_str()); });
        EXPECT_TRUE(child.exited_with(test::kReturned)) << child.wait_status;
        EXPECT_EQ(child.output, row.expected);
        EXPECT_EQ(kind_of(row.probe), row.probe_kind);
        also_check(row);
        clean();
    }
}

TEST(CommonMetricsFile, FolderThatIsNoFolderIsRefusedWithoutBlocking) {
    test::ScopedTempDir dir;
    const std::string spool = dir / "textfile";
    const std::string real = dir / "real";
    const std::string text = "varo_up 1\n";
    const std::vector<PlantedRow> rows = {
        {"FIFO without a writer", [&] { ASSERT_EQ(mkfifo(spool.c_str(), 0644), 0); }, spool,
         "skipped ENOTDIR", spool, "FIFO"},
        {"regular file", [&] { test::write_file(spool, "operator's notes\n"); }, spool,
         "skipped ENOTDIR", spool, "file: operator's notes\n"},
        {"device", [] {}, "/dev/null", "skipped ENOTDIR", "/dev/null", "character device"},
        // The folder is the operator's setting: a link to a folder is followed.
        {"link to a folder",
         [&] {
             ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
             ASSERT_EQ(symlink("real", spool.c_str()), 0);
         },
         spool, "written", real + "/" + kName, "file: " + text},
    };
    run_planted_rows(
        rows, text, [](const PlantedRow&) {},
        [&] {
            std::filesystem::remove_all(spool);
            std::filesystem::remove_all(real);
        });
}

TEST_P(CommonMetricsFilePath, WhatLiesAtTheNameIsReplacedNeverFollowed) {
    const std::string outcome = run_on_path(GetParam(), [] {
        test::ScopedTempDir dir;
        test::ScopedTempDir outside;
        const std::string path = dir / kName;
        const std::string outside_file = outside / "shadow";
        const std::string outside_text = "root's file\n";
        const std::string text = "varo_up 1\n";
        const std::vector<PlantedRow> rows = {
            {"link to a file outside the folder",
             [&] { ASSERT_EQ(symlink(outside_file.c_str(), path.c_str()), 0); }, dir.path(),
             "written", path, "file: " + text},
            {"link to nothing",
             [&] { ASSERT_TRUE(test::plant(test::Planted::kLinkToNothing, path)); }, dir.path(),
             "written", path, "file: " + text},
            {"FIFO without a reader", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, dir.path(),
             "written", path, "file: " + text},
            // A folder cannot be renamed over: the call is skipped and leaves it.
            {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, dir.path(),
             "skipped EISDIR", path, "folder"},
        };
        test::write_file(outside_file, outside_text);
        run_planted_rows(
            rows, text,
            [&](const PlantedRow&) {
                EXPECT_EQ(test::read_file(outside_file), outside_text);
                EXPECT_EQ(listing(outside.path()), "shadow");
                EXPECT_FALSE(test::path_exists(test::absent_target(path)));
                EXPECT_EQ(listing(dir.path()), kName);  // no temporary file left
            },
            [&] { std::filesystem::remove_all(path); });
    });
    if (outcome.rfind("cannot set up: ", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_TRUE(body_passed(outcome)) << outcome;
}

// The names created in a folder watched by `watch` since the last call.
std::vector<std::string> created_names(int watch) {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[16 * 1024];
    ssize_t got;
    while ((got = read(watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_CREATE) != 0 && event->len > 0) {
                names.emplace_back(event->name);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

TEST_P(CommonMetricsFilePath, LinkAtAnEarlierTemporaryNameIsNotFollowed) {
    const std::string outcome = run_on_path(GetParam(), [] {
        // A planter who saw one call's temporary file plants a link at its name;
        // the next call picks a name of its own and leaves the link alone.
        test::ScopedTempDir dir;
        test::ScopedTempDir outside;
        const std::string outside_file = outside / "shadow";
        const std::string outside_text = "root's file\n";
        test::write_file(outside_file, outside_text);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
        const std::string own_pattern = temporary_pattern(std::to_string(getpid()));

        EXPECT_EQ(publish(dir.path(), "varo_up 1\n"), "written");
        const std::vector<std::string> first = created_names(watch);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_TRUE(test::matches_whole(first[0], own_pattern)) << first[0];
        const std::string planted = dir / first[0];
        ASSERT_EQ(symlink(outside_file.c_str(), planted.c_str()), 0);

        EXPECT_EQ(publish(dir.path(), "varo_up 2\n"), "written");
        EXPECT_EQ(test::read_file(outside_file), outside_text);
        EXPECT_EQ(kind_of(planted), "link to " + outside_file);
        EXPECT_EQ(kind_of(dir / kName), "file: varo_up 2\n");
        EXPECT_EQ(listing(dir.path()), first[0] + "," + kName);
        // The planted link, then the call's own file under a new name.
        const std::vector<std::string> second = created_names(watch);
        close(watch);
        ASSERT_EQ(second.size(), 2u);
        EXPECT_EQ(second[0], first[0]);
        EXPECT_NE(second[1], first[0]);
        EXPECT_TRUE(test::matches_whole(second[1], own_pattern)) << second[1];
    });
    if (outcome.rfind("cannot set up: ", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_TRUE(body_passed(outcome)) << outcome;
}

// Makes this child's mounts its own, so that what it mounts ends with it.
bool isolate_mounts() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Fills the file system under `path` until it has no room left.
bool fill_up(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const std::string block(4096, 'f');
    ssize_t wrote;
    while ((wrote = write(fd, block.data(), block.size())) > 0) {
    }
    const int error = errno;
    close(fd);
    return wrote < 0 && error == ENOSPC;
}

TEST(CommonMetricsFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a read-only folder and a full file system";
    }
    test::ScopedTempDir dir;
    const std::string path = dir / kName;
    const std::string old_text = "varo_up 1\n";
    const std::string new_text = long_text();  // larger than the tiny file system
    // Each row runs in its own child: it sets the folder up (the old file
    // written first), then makes it fail; "" or why it could not.
    const struct {
        const char* name;
        std::function<std::string()> prepare;
        std::string expected;
    } cases[] = {
        {"read-only mount",
         [&]() -> std::string {
             if (publish(dir.path(), old_text) != "written" ||
                 mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                       nullptr) != 0) {
                 return std::string("read-only bind mount: ") + strerror(errno);
             }
             return "";
         },
         "skipped EROFS; old file intact; files=varotasks.prom"},
        {"folder the caller may not write",
         [&]() -> std::string {
             if (publish(dir.path(), old_text) != "written" ||
                 chmod(dir.path().c_str(), 0555) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                 setresuid(65534, 65534, 65534) != 0) {
                 return std::string("folder 0555 as nobody: ") + strerror(errno);
             }
             prctl(PR_SET_DUMPABLE, 1);  // so that /proc/self/fd stays readable
             return "";
         },
         "skipped EACCES; old file intact; files=varotasks.prom"},
        {"full file system, the text larger than the room left",
         [&]() -> std::string {
             if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0 ||
                 publish(dir.path(), old_text) != "written") {
                 return std::string("tmpfs of 16k: ") + strerror(errno);
             }
             return "";
         },
         "skipped ENOSPC; old file intact; files=varotasks.prom"},
        {"full file system, no room left at all",
         [&]() -> std::string {
             if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0 ||
                 publish(dir.path(), old_text) != "written" || !fill_up(dir / "filler")) {
                 return std::string("filled tmpfs of 16k: ") + strerror(errno);
             }
             return "";
         },
         "skipped ENOSPC; old file intact; files=filler,varotasks.prom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ChildOutcome child = test::run_bounded([&] {
            if (!isolate_mounts()) {
                printf("cannot set up: private mount namespace: %s", strerror(errno));
                return;
            }
            const std::string reason = c.prepare();
            if (!reason.empty()) {
                printf("cannot set up: %s", reason.c_str());
                return;
            }
            const std::string summary = publish(dir.path(), new_text);
            printf("%s; old file %s; files=%s", summary.c_str(),
                   test::read_file(path) == old_text ? "intact" : "changed",
                   listing(dir.path()).c_str());
        });
        chmod(dir.path().c_str(), 0755);
        std::filesystem::remove(path);
        if (child.output.rfind("cannot set up: ", 0) == 0) {
            GTEST_SKIP() << child.output;
        }
        EXPECT_TRUE(child.exited_with(test::kReturned)) << child.wait_status;
        EXPECT_EQ(child.output, c.expected);
    }
}

TEST(CommonMetricsFile, NameIsAPlainFileNameUpToTheLimit) {
    test::ScopedTempDir dir;
    const std::string at_limit(VARO_METRICS_NAME_LIMIT, 'm');
    const std::string beyond(VARO_METRICS_NAME_LIMIT + 1, 'm');
    const struct {
        const char* name;
        const char* file_name;
        std::string expected;
        std::string files;
    } cases[] = {
        {"at the limit", at_limit.c_str(), "written", at_limit},
        {"one beyond", beyond.c_str(), "skipped ENAMETOOLONG", ""},
        {"unset", nullptr, "skipped EINVAL", ""},
        {"empty", "", "skipped EINVAL", ""},
        {"the folder itself", ".", "skipped EINVAL", ""},
        {"the folder above", "..", "skipped EINVAL", ""},
        {"a path", "sub/varotasks.prom", "skipped EINVAL", ""},
    };
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(publish(dir.path().c_str(), "varo_up 1\n", c.file_name), c.expected);
        EXPECT_EQ(listing(dir.path()), c.files.empty() ? "sub" : c.files + ",sub");
        EXPECT_EQ(listing(dir / "sub"), "");
        std::filesystem::remove(dir / at_limit);
    }
}

// An earlier process's temporary name of kName, with a pid and 64 bits.
std::string left_name(const std::string& pid, const std::string& bits = "0123456789abcdef") {
    return ".varotasks.prom.tmp." + pid + "." + bits;
}

// What one planted entry of the sweep's table is and whether it must go.
struct LeftoverRow {
    const char* name;
    std::string entry;
    std::function<bool(const std::string& path)> make;
    bool removed;
};

bool plant_file(const std::string& path) {
    test::write_file(path, "left behind\n");
    return test::path_exists(path);
}

TEST(CommonMetricsFile, FirstWriteOfAProcessRemovesOurLeftoversOnly) {
    test::ScopedTempDir dir;
    test::ScopedTempDir outside;
    const std::string outside_file = outside / "shadow";
    test::write_file(outside_file, "root's file\n");
    const std::string operators_file = dir / "node.prom";
    test::write_file(operators_file, "node_up 1\n");
    std::vector<LeftoverRow> rows = {
        {"ours, an earlier pid", left_name("4194303"), plant_file, true},
        {"ours, a one-digit pid", left_name("7", "ffffffffffffffff"), plant_file, true},
        {"ours, a ten-digit pid", left_name("2147483647", "00000000deadbeef"), plant_file, true},
        {"ours, empty", left_name("812"),
         [](const std::string& path) {
             test::write_file(path, "");
             return test::path_exists(path);
         },
         true},
        {"another program's", ".varomgrmon.prom.tmp.4194303.0123456789abcdef", plant_file, false},
        {"a name that ours begins with", ".varotasks.promx.tmp.31.0123456789abcdef", plant_file,
         false},
        {"a link named like ours", left_name("33"),
         [&](const std::string& path) { return symlink(outside_file.c_str(), path.c_str()) == 0; },
         false},
        {"a link to nothing named like ours", left_name("34"),
         [](const std::string& path) { return test::plant(test::Planted::kLinkToNothing, path); },
         false},
        {"a folder named like ours", left_name("35"),
         [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }, false},
        {"a FIFO named like ours", left_name("36"),
         [](const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }, false},
        {"a second name of the operator's file", left_name("37"),
         [&](const std::string& path) { return link(operators_file.c_str(), path.c_str()) == 0; },
         false},
        {"15 random digits", left_name("38", "0123456789abcde"), plant_file, false},
        {"17 random digits", left_name("39", "0123456789abcdef0"), plant_file, false},
        {"capital random digits", left_name("40", "0123456789ABCDEF"), plant_file, false},
        {"an eleven-digit pid", left_name("21474836470"), plant_file, false},
        {"a pid with a leading zero", left_name("041"), plant_file, false},
        {"no pid", left_name(""), plant_file, false},
        {"something after it", left_name("42") + ".bak", plant_file, false},
        {"not hidden", left_name("43").substr(1), plant_file, false},
        {"the name alone with .tmp", ".varotasks.prom.tmp", plant_file, false},
    };
    if (geteuid() == 0) {
        rows.push_back({"a file of another account named like ours", left_name("44"),
                        [](const std::string& path) {
                            return plant_file(path) && chown(path.c_str(), 65534, 65534) == 0;
                        },
                        false});
    }
    std::vector<std::string> planted_kinds;
    for (const LeftoverRow& row : rows) {
        ASSERT_TRUE(row.make(dir / row.entry)) << row.name;
        planted_kinds.push_back(kind_of(dir / row.entry));
    }
    // A process of its own, so that this is its first write.
    const test::ChildOutcome child =
        test::run_bounded([&] { printf("%s", publish(dir.path(), "varo_up 1\n").c_str()); });
    EXPECT_TRUE(child.exited_with(test::kReturned)) << child.wait_status;
    EXPECT_EQ(child.output, "written");
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(kind_of(dir / rows[i].entry), rows[i].removed ? "nothing" : planted_kinds[i]);
    }
    EXPECT_EQ(kind_of(dir / kName), "file: varo_up 1\n");
    EXPECT_EQ(kind_of(operators_file), "file: node_up 1\n");
    EXPECT_EQ(listing(outside.path()), "shadow");
    EXPECT_EQ(test::read_file(outside_file), "root's file\n");
}

// How many names in the folder match `pattern`.
size_t count_matching(const std::string& folder, const std::string& pattern) {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        count += test::matches_whole(entry.path().filename().string(), pattern) ? 1 : 0;
    }
    return count;
}

TEST(CommonMetricsFile, SweepReadsABoundedSliceOfTheFolderEachWrite) {
    // Leftovers among many other files: a write reads at most one slice of
    // the folder's entries, and the writes after it go on from there.
    test::ScopedTempDir dir;
    const size_t leftovers = 2 * VARO_METRICS_SWEEP_ENTRIES + 300;
    const size_t others = VARO_METRICS_SWEEP_ENTRIES + 200;
    // Made in turns, so that a slice holds both in any order of reading.
    for (size_t i = 0; i < leftovers || i < others; ++i) {
        char bits[17];
        snprintf(bits, sizeof bits, "%016zx", i);
        if (i < leftovers) {
            test::write_file(dir / left_name(std::to_string(100 + i % 900), bits), "");
        }
        if (i < others) {
            test::write_file(dir / ("other-" + std::to_string(i) + ".prom"), "");
        }
    }
    // Every entry and ".", ".." and the file itself, read a slice a write.
    const size_t writes_to_read_all =
        (leftovers + others + 3 + VARO_METRICS_SWEEP_ENTRIES - 1) / VARO_METRICS_SWEEP_ENTRIES;
    const std::string pattern = temporary_pattern();
    const test::ChildOutcome child = test::run_bounded([&] {
        for (size_t write = 1; write <= writes_to_read_all; ++write) {
            const std::string summary = publish(dir.path(), "varo_up 1\n");
            printf("%s %zu left;", summary.c_str(), count_matching(dir.path(), pattern));
        }
    });
    EXPECT_TRUE(child.exited_with(test::kReturned)) << child.wait_status;
    // The counts after each write: the first removes at most a slice's
    // worth, the last has read the whole folder.
    std::vector<size_t> left;
    for (size_t at = 0; (at = child.output.find("written ", at)) != std::string::npos;) {
        at += strlen("written ");
        left.push_back(std::stoul(child.output.substr(at)));
    }
    ASSERT_EQ(left.size(), writes_to_read_all) << child.output;
    EXPECT_GE(left.front(), leftovers - VARO_METRICS_SWEEP_ENTRIES);
    EXPECT_LT(left.front(), leftovers);
    EXPECT_EQ(left.back(), 0u) << child.output;
    EXPECT_EQ(count_matching(dir.path(), "other-[0-9]+\\.prom"), others);
}

TEST(CommonMetricsFile, EachProcessSweepsOnce) {
    // Once a process has read the folder through it looks no more; the
    // next process sweeps again.
    test::ScopedTempDir dir;
    const std::string early = dir / left_name("51");
    const std::string late = dir / left_name("52");
    ASSERT_TRUE(plant_file(early));
    const test::ChildOutcome first = test::run_bounded([&] {
        const std::string first_write = publish(dir.path(), "varo_up 1\n");
        printf("%s, early %s; ", first_write.c_str(), kind_of(early).c_str());
        plant_file(late);
        const std::string second_write = publish(dir.path(), "varo_up 2\n");
        printf("%s, late %s", second_write.c_str(), kind_of(late).c_str());
    });
    EXPECT_TRUE(first.exited_with(test::kReturned)) << first.wait_status;
    EXPECT_EQ(first.output, "written, early nothing; written, late file: left behind\n");
    const test::ChildOutcome second =
        test::run_bounded([&] { printf("%s", publish(dir.path(), "varo_up 3\n").c_str()); });
    EXPECT_EQ(second.output, "written");
    EXPECT_EQ(listing(dir.path()), kName);
}

// Whether a byte can be read from fd before the limit.
bool readable_within(int fd, std::chrono::steady_clock::duration limit) {
    pollfd ready = {fd, POLLIN, 0};
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    return poll(&ready, 1, static_cast<int>(milliseconds.count())) == 1;
}

// A writer that rewrites the file without end, its pid on the first line
// of each version; it writes a byte to `ready` once its first write is done.
[[noreturn]] void write_without_end(const std::string& folder, const std::string& body, int ready) {
    const std::string text = "varo_writer " + std::to_string(getpid()) + "\n" + body;
    for (bool first = true;; first = false) {
        varo_metrics_file_write(folder.c_str(), kName, text.data(), text.size(), nullptr);
        if (first && write(ready, "w", 1) != 1) {
            _exit(1);
        }
    }
}

// What a killed writer left in the folder besides the file: "" or the names.
std::string left_besides_the_file(const std::string& folder, pid_t killed) {
    std::string left;
    const std::string own = temporary_pattern(std::to_string(killed));
    std::error_code ignored;
    int own_names = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        // One temporary name of the writer just killed is allowed: it died
        // between naming its file and the rename.
        if (name != kName && !(test::matches_whole(name, own) && ++own_names == 1)) {
            left += (left.empty() ? "" : ",") + name;
        }
    }
    return left;
}

// Whether the file holds one writer's whole version of `body`.
bool holds_a_whole_version(const std::string& path, const std::string& body) {
    const std::string content = test::read_file(path);
    return content.size() > body.size() && content.rfind("varo_writer ", 0) == 0 &&
           content.find('\n') == content.size() - body.size() - 1 &&
           content.compare(content.size() - body.size(), body.size(), body) == 0;
}

TEST(CommonMetricsFile, WriterKilledAtAnyMomentLeavesNothingBehind) {
    // A writer killed as a watchdog timeout kills it, at a random moment of
    // its writes, again and again: each next writer's first write removes
    // what the one before left, and the file is always one whole version.
    test::ScopedTempDir dir;
    const std::string body = long_text();
    constexpr int kRounds = 150;
    std::mt19937 random(20240611);  // the same moments every run
    std::uniform_int_distribution<int> microseconds(0, 3000);
    int kills_that_left_a_name = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        fflush(stdout);
        const pid_t writer = fork();
        if (writer == 0) {
            close(ready[0]);
            write_without_end(dir.path(), body, ready[1]);
        }
        ASSERT_GT(writer, 1);
        close(ready[1]);
        const bool started = readable_within(ready[0], test::paced(std::chrono::seconds(10)));
        close(ready[0]);
        // The moment of the kill: somewhere in the writes after the first.
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds(random)));
        test::kill_started(writer);
        const int status = test::wait_status(writer);
        ASSERT_TRUE(started) << "the writer made no first write";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(left_besides_the_file(dir.path(), writer), "");
        EXPECT_TRUE(holds_a_whole_version(dir / kName, body));
        kills_that_left_a_name += listing(dir.path()) != kName ? 1 : 0;
    }
    // A last writer that ends on its own clears what the last kill left.
    const test::ChildOutcome last =
        test::run_bounded([&] { printf("%s", publish(dir.path(), "varo_up 1\n").c_str()); });
    EXPECT_EQ(last.output, "written");
    EXPECT_EQ(listing(dir.path()), kName);
    RecordProperty("kills_that_left_a_name", kills_that_left_a_name);
}

// What the folder watched by `watch` saw of the temporary file since: "create
// T", "write T", "moved to NAME", with T for a temporary name of this
// process; repeats of one event shown once.
std::string temporary_file_events(int watch) {
    const std::string own = temporary_pattern(std::to_string(getpid()));
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[16 * 1024];
    ssize_t got;
    while ((got = read(watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? event->name : "";
            // A file without a name shows as "#inode" where it shows at all.
            if (name.empty() || name[0] == '#') {
                continue;
            }
            const std::string shown = test::matches_whole(name, own) ? "T" : name;
            const std::string text = (event->mask & IN_CREATE)     ? "create " + shown
                                     : (event->mask & IN_MODIFY)   ? "write " + shown
                                     : (event->mask & IN_MOVED_TO) ? "moved to " + shown
                                                                   : "other " + shown;
            if (events.empty() || events.back() != text) {
                events.push_back(text);
            }
        }
    }
    std::string text;
    for (const std::string& event : events) {
        text += (text.empty() ? "" : ", ") + event;
    }
    return text;
}

TEST(CommonMetricsFile, UnnamedUntilWholeElseANamedTemporaryFile) {
    // The text is written to a file without a name, which gets one only
    // once it is whole. Where the kernel or the file system has no unnamed
    // files, or no way to name one, the named temporary file stands in;
    // other refusals skip the write. Each row's refusal is made by a system
    // call filter in a child of its own.
    const uint32_t unnamed = O_TMPFILE & ~O_DIRECTORY;
    const std::string unnamed_then_named = "create T, moved to varotasks.prom";
    const std::string named_from_the_start = "create T, write T, moved to varotasks.prom";
    const struct {
        const char* name;
        int number;  // 0: nothing refused
        int argument;
        uint32_t bits;
        int error;
        std::string expected;
    } cases[] = {
        {"nothing refused", 0, 0, 0, 0, "written; " + unnamed_then_named + "; mode 644"},
        {"no O_TMPFILE in the file system", SYS_openat, 2, unnamed, EOPNOTSUPP,
         "written; " + named_from_the_start + "; mode 644"},
        {"a kernel without O_TMPFILE: a folder opened for writing", SYS_openat, 2, unnamed, EISDIR,
         "written; " + named_from_the_start + "; mode 644"},
        {"O_TMPFILE refused as unknown", SYS_openat, 2, unnamed, EINVAL,
         "written; " + named_from_the_start + "; mode 644"},
        {"linking by the descriptor refused, as without CAP_DAC_READ_SEARCH", SYS_linkat, 4,
         AT_EMPTY_PATH, ENOENT, "written; " + unnamed_then_named + "; mode 644"},
        {"no way to link it, as without /proc as well", SYS_linkat, 0, 0, ENOENT,
         "written; " + named_from_the_start + "; mode 644"},
        {"a read-only file system", SYS_openat, 2, unnamed, EROFS, "skipped EROFS; ; old"},
        {"the link refused for the quota", SYS_linkat, 0, 0, EDQUOT, "skipped EDQUOT; ; old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTempDir dir;
        ASSERT_EQ(publish(dir.path(), "varo_up 0\n"), "written");
        const test::ChildOutcome child = test::run_bounded([&] {
            const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (watch < 0 || inotify_add_watch(watch, dir.path().c_str(),
                                               IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
                printf("cannot set up: inotify: %s", strerror(errno));
                return;
            }
            if (c.number != 0 && !refuse_system_call(c.number, c.argument, c.bits, c.error)) {
                printf("cannot set up: system call filter: %s", strerror(errno));
                return;
            }
            umask(077);
            const std::string summary = publish(dir.path(), "varo_up 1\n");
            const std::string events = temporary_file_events(watch);
            struct stat status = {};
            lstat((dir / kName).c_str(), &status);
            if (test::read_file(dir / kName) == "varo_up 0\n") {
                printf("%s; %s; old", summary.c_str(), events.c_str());
            } else {
                printf("%s; %s; mode %o", summary.c_str(), events.c_str(),
                       static_cast<unsigned>(status.st_mode & 07777));
            }
        });
        if (child.output.rfind("cannot set up: ", 0) == 0) {
            GTEST_SKIP() << child.output;
        }
        EXPECT_TRUE(child.exited_with(test::kReturned)) << child.wait_status;
        EXPECT_EQ(child.output, c.expected);
        EXPECT_EQ(listing(dir.path()), kName);
    }
}

}  // namespace
