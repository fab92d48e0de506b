// What the unit tests share: a real temporary folder, whole-file reads and
// writes, polling against a deadline, an environment variable set for one
// test, and code run in a forked child (for code that exits, forks, closes
// descriptors or changes process-wide state, which never runs in the test
// program itself).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace test {

// A real temporary folder below /tmp, removed with its content when the
// object ends; path() is empty when it could not be created.
class ScopedTempDir {
  public:
    explicit ScopedTempDir(const std::string& name = "varo_test") {
        std::string pattern = "/tmp/" + name + ".XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScopedTempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets an environment variable for as long as the object lives, then puts
// back the earlier value or its absence.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        const char* old = getenv(name);
        had_value_ = old != nullptr;
        old_value_ = had_value_ ? old : "";
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (had_value_) {
            setenv(name_.c_str(), old_value_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    bool had_value_ = false;
    std::string old_value_;
};

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content with the text and gives it the mode.
inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

inline bool path_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Where a symbolic link points; empty when it is no link.
inline std::string link_target(const std::string& link) {
    char target[4096] = {0};
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// Polls until `done` holds or the time limit has passed; true when it held.
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Becomes a process that sleeps a minute and shows `program` as its argument
// zero and `arguments` later in its command line, as a Java task shows "java
// -jar .../Task.jar": perl under that argument zero, so that one process both
// sleeps and carries them (after its own "-e sleep 60 --"). For a forked
// child; never returns.
[[noreturn]] inline void exec_command_line(const std::string& program,
                                           const std::vector<std::string>& arguments) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-e"),
                               const_cast<char*>("sleep 60"), const_cast<char*>("--")};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv("/usr/bin/perl", argv.data());
    _exit(127);
}

// Whether pid's command line starts with `words` (NUL-separated) and a NUL.
inline bool command_line_starts(pid_t pid, const std::string& words) {
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.rfind(words + '\0', 0) == 0;
}

// exec_command_line in a child; its pid once the exec shows in /proc, else -1
// (the child is then ended).
inline pid_t start_command_line(const std::string& program,
                                const std::vector<std::string>& arguments) {
    const pid_t pid = fork();
    if (pid == 0) {
        exec_command_line(program, arguments);
    }
    if (pid < 0) {
        return -1;
    }
    if (!poll_until([&] { return command_line_starts(pid, program + '\0' + "-e"); })) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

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

}  // namespace test
