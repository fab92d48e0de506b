// Test helpers for code that exits, forks, closes descriptors or changes
// process-wide state: such code runs in a forked child, never in the test
// program itself.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace watchdog {
namespace test {

// Exit status of a child whose function returned instead of ending the process.
constexpr int kReturned = 100;

struct ChildOutcome {
    pid_t pid = -1;
    int wait_status = 0;
    std::string output;  // standard output and error, also of the child's children

    bool exited_with(int code) const {
        return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
    }
};

// Runs `body` in a forked child whose standard output and error lead into a
// pipe; the child ends with kReturned when `body` returns.
inline ChildOutcome run_in_child(const std::function<void()>& body) {
    ChildOutcome outcome;
    int channel[2];
    if (pipe(channel) != 0) {
        return outcome;
    }
    fflush(stdout);
    fflush(stderr);
    outcome.pid = fork();
    if (outcome.pid == 0) {
        dup2(channel[1], STDOUT_FILENO);
        dup2(channel[1], STDERR_FILENO);
        close(channel[0]);
        close(channel[1]);
        body();
        fflush(stdout);
        _exit(kReturned);
    }
    close(channel[1]);
    char chunk[512];
    ssize_t got;
    while ((got = read(channel[0], chunk, sizeof chunk)) > 0) {
        outcome.output.append(chunk, static_cast<size_t>(got));
    }
    close(channel[0]);
    waitpid(outcome.pid, &outcome.wait_status, 0);
    return outcome;
}

// A journal writer for code run in a child: each line goes to standard output
// as "journal LEVEL: text", in order with what the code prints itself.
inline void print_journal_line(int priority, const char* text) {
    const char* level = priority == LOG_WARNING  ? "warning"
                        : priority == LOG_NOTICE ? "notice"
                        : priority == LOG_ERR    ? "err"
                                                 : "other";
    printf("journal %s: %s\n", level, text);
}

// Polls until `done` holds or `seconds` have passed; true when it held.
inline bool poll_until(const std::function<bool()>& done, int seconds = 10) {
    for (int step = 0; step < seconds * 100; ++step) {
        if (done()) {
            return true;
        }
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return done();
}

inline std::string link_target(const std::string& link) {
    char target[4096] = {0};
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

// A real temporary folder, removed with its content at the end of the test.
class ScopedTempDir {
  public:
    ScopedTempDir() {
        char pattern[] = "/tmp/watchdog_test.XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScopedTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace test
}  // namespace watchdog
