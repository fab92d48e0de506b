// Publishing a metrics file, against real temporary folders, planted files
// and links, and (as root, in a private mount namespace of a forked child) a
// read-only mount, a folder the caller may not write and a full tmpfs. Every
// call also checks that it left no descriptor open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "metrics_file.h"
#include "test_support.h"

namespace {

constexpr char kName[] = "varotasks.prom";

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

TEST(CommonMetricsFile, WhatLiesAtTheNameIsReplacedNeverFollowed) {
    test::ScopedTempDir dir;
    test::ScopedTempDir outside;
    const std::string path = dir / kName;
    const std::string outside_file = outside / "shadow";
    const std::string outside_text = "root's file\n";
    const std::string text = "varo_up 1\n";
    const std::vector<PlantedRow> rows = {
        {"link to a file outside the folder",
         [&] { ASSERT_EQ(symlink(outside_file.c_str(), path.c_str()), 0); }, dir.path(), "written",
         path, "file: " + text},
        {"link to nothing", [&] { ASSERT_TRUE(test::plant(test::Planted::kLinkToNothing, path)); },
         dir.path(), "written", path, "file: " + text},
        {"FIFO without a reader", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, dir.path(),
         "written", path, "file: " + text},
        // A folder cannot be renamed over: the call is skipped and leaves it.
        {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, dir.path(), "skipped EISDIR",
         path, "folder"},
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

TEST(CommonMetricsFile, LinkAtAnEarlierTemporaryNameIsNotFollowed) {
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
    // Hidden, not a "*.prom" file, and with this process's id and 64 random bits.
    const std::string temporary_pattern =
        "\\.varotasks\\.prom\\.tmp\\." + std::to_string(getpid()) + "\\.[0-9a-f]{16}";

    EXPECT_EQ(publish(dir.path(), "varo_up 1\n"), "written");
    const std::vector<std::string> first = created_names(watch);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(test::matches_whole(first[0], temporary_pattern)) << first[0];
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
    EXPECT_TRUE(test::matches_whole(second[1], temporary_pattern)) << second[1];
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

}  // namespace
