// What the unit tests share: a real temporary folder, whole-file reads and
// writes, planted special files and the table that runs code against them,
// polling against a deadline, sleepers and ended ids, an environment variable
// set for one test, a time zone where it is noon, and code run in a forked
// child (for code that exits, forks, closes descriptors or changes
// process-wide state, which never runs in the test program itself).
#pragma once

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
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

// For as long as the object lives, the local time is that of a zone where it
// is about noon now (TZ), so that a test which reads the local date more than
// once cannot see two days, whenever it runs.
class ScopedMiddayTimeZone {
  public:
    ScopedMiddayTimeZone() : zone_(std::in_place, "TZ", zone_at_noon()) { tzset(); }
    ~ScopedMiddayTimeZone() {
        zone_.reset();
        tzset();
    }
    ScopedMiddayTimeZone(const ScopedMiddayTimeZone&) = delete;
    ScopedMiddayTimeZone& operator=(const ScopedMiddayTimeZone&) = delete;

  private:
    // "MID-k" is k hours east of UTC; k in -11..12 puts noon within the hour.
    static std::string zone_at_noon() {
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        const int east = 12 - utc.tm_hour;
        return std::string("MID") + (east >= 0 ? "-" : "+") +
               std::to_string(east >= 0 ? east : -east);
    }
    std::optional<ScopedEnvironment> zone_;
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

// The descriptors open in this process now.
inline std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return fds;
    }
    const int listing = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') {
            fds.insert(atoi(entry->d_name));
        }
    }
    closedir(folder);
    fds.erase(listing);
    return fds;
}

// What may lie where a program expects a regular file, planted to make it
// hang, read for ever, or write where it must not.
enum class Planted { kFifo, kFolder, kLinkToEndlessDevice, kLinkToFile, kLinkToNothing };

struct PlantedKind {
    const char* name;
    Planted kind;
};

// What every reader must take as a missing file.
inline constexpr PlantedKind kPlantedInputs[] = {
    {"FIFO without a writer", Planted::kFifo},  // a blocking open would wait for ever
    {"folder", Planted::kFolder},
    {"link to an endless device", Planted::kLinkToEndlessDevice},  // a scan would never end
};

// What every writer must neither write into nor through.
inline constexpr PlantedKind kPlantedOutputs[] = {
    {"link to another file", Planted::kLinkToFile},
    {"link to nothing", Planted::kLinkToNothing},
    {"FIFO without a reader", Planted::kFifo},
    {"folder", Planted::kFolder},
};

// Where a planted link to nothing points: it must still be absent afterwards.
inline std::string absent_target(const std::string& path) {
    return path + ".absent";
}

// Plants `kind` at path; a link to a file points at `other_file`. True when
// it was planted.
inline bool plant(Planted kind, const std::string& path, const std::string& other_file = "") {
    switch (kind) {
        case Planted::kFifo:
            return mkfifo(path.c_str(), 0644) == 0;
        case Planted::kFolder:
            return mkdir(path.c_str(), 0755) == 0;
        case Planted::kLinkToEndlessDevice:
            return symlink("/dev/zero", path.c_str()) == 0;
        case Planted::kLinkToFile:
            return symlink(other_file.c_str(), path.c_str()) == 0;
        case Planted::kLinkToNothing:
            return symlink(absent_target(path).c_str(), path.c_str()) == 0;
    }
    return false;
}

// A time limit stretched by E2E_PACE (how many times slower than a two-core
// machine of this kind this one runs; 1 unless set), as the end-to-end
// scenarios stretch theirs.
inline std::chrono::steady_clock::duration paced(std::chrono::steady_clock::duration limit) {
    const char* pace = getenv("E2E_PACE");
    const long factor = pace != nullptr ? strtol(pace, nullptr, 10) : 1;
    return limit * (factor >= 1 && factor <= 100 ? factor : 1);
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

// Waits for the child's end, through any interruption, and gives its wait
// status (-1 when there is no such child).
inline int wait_status(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

inline void ignore_signal(int) {}

// wait_status for a child that pauses before its exec: meanwhile a signal
// every two milliseconds cuts each of its sleeps short. The signal is
// SIGWINCH, which a program ignores unless it asks for it, so one that
// arrives after the exec changes nothing; before the exec the child has the
// do-nothing handler that this object installs in the test before the fork.
class SleepCutter {
  public:
    SleepCutter() {
        struct sigaction action = {};
        action.sa_handler = ignore_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGWINCH, &action, &previous_);
    }
    ~SleepCutter() { sigaction(SIGWINCH, &previous_, nullptr); }
    SleepCutter(const SleepCutter&) = delete;
    SleepCutter& operator=(const SleepCutter&) = delete;

    int wait_status(pid_t pid) const {
        int status = -1;
        if (pid <= 1)
            return status;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGWINCH);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return status;
    }

  private:
    struct sigaction previous_ = {};
};

// SIGKILL to a process a test started. An id of 1 or less (a failed fork or
// read gives 0 or -1) names init, the test's own process group or every
// process, so it is never signalled.
inline void kill_started(pid_t pid) {
    if (pid > 1) {
        kill(pid, SIGKILL);
    }
}

// Whether a process that is not the caller's child has ended: gone, or a
// zombie left for its new parent. Never true of an id of 1 or less.
inline bool process_ended(pid_t pid) {
    if (pid <= 1) {
        return false;
    }
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    return stat.empty() || (name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0);
}

// The id of a child that has ended and been reaped: it names no process,
// unless the system has handed it out again since.
inline pid_t ended_pid() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return pid;
}

// An executable copy of sleep at path, so that a process can run a program
// of a chosen file name (its /proc/<pid>/exe then names that file).
inline std::string copy_of_sleep(const std::string& path) {
    std::filesystem::copy_file("/bin/sleep", path);
    chmod(path.c_str(), 0755);
    return path;
}

// A sleep of 60 seconds under argument zero `arg0`, run from `program` (sleep
// or a copy of it), and killed and reaped when the object ends. started()
// tells whether the exec was seen, so that /proc shows the sleep, not a copy
// of the test program.
class Sleeper {
  public:
    explicit Sleeper(const std::string& arg0, const std::string& program = "/bin/sleep",
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            execl(program.c_str(), arg0.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string proc = "/proc/" + std::to_string(pid_);
        const std::string own_program = link_target("/proc/self/exe");
        started_ =
            pid_ > 0 && poll_until(
                            [&] {
                                return link_target(proc + "/exe") != own_program &&
                                       read_file(proc + "/cmdline").rfind(arg0 + '\0', 0) == 0;
                            },
                            limit);
    }
    ~Sleeper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return started_; }
    // Leaves an ended one unreaped, so that its id stays taken until reap().
    bool alive() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // Waits for the end that the test brought about and gives the wait status;
    // from then on the object leaves the id alone, as it may be handed out again.
    int reap() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// A signal every two milliseconds cuts every sleep short, as any signal does,
// so that a wait counted in sleeps passes in steps of two milliseconds. The
// handler restarts the other system calls, so nothing else notices. For a
// child of the test (a child of that child does not inherit the timer).
inline void cut_sleeps_short() {
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    const itimerval ticks = {{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &ticks, nullptr);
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

// How long a child that meets a planted file may take before its alarm
// ends it: an open or a read that blocks for ever fails its case, not the run.
inline constexpr unsigned int kBlockedOpenAlarmSeconds = 20;

// run_in_child under that alarm.
inline ChildOutcome run_bounded(const std::function<void()>& body) {
    return run_in_child([&] {
        alarm(kBlockedOpenAlarmSeconds);
        body();
    });
}

// One row of a table over what lies at a path: how it is made, and what the
// code under test prints, in a bounded child, when it meets it.
struct PathCase {
    std::string name;
    std::function<void()> make;
    std::string expected;
};

// A row for each planted input at `path`, each expecting `refused`.
inline std::vector<PathCase> planted_input_cases(const std::string& path,
                                                 const std::string& refused) {
    std::vector<PathCase> cases;
    for (const PlantedKind& planted : kPlantedInputs) {
        cases.push_back(
            {planted.name, [path, planted] { ASSERT_TRUE(plant(planted.kind, path)); }, refused});
    }
    return cases;
}

// Makes `target` a regular file holding `text`, and path a link to it.
inline std::function<void()> link_to_file(const std::string& path, const std::string& target,
                                          const std::string& text) {
    return [path, target, text] {
        write_file(target, text);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    };
}

// Makes each row, runs `body` in a bounded child that must return and print
// the row's text, then removes `path` and `other` for the next row.
inline void run_path_cases(const std::vector<PathCase>& cases, const std::string& path,
                           const std::string& other, const std::function<void()>& body) {
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const ChildOutcome child = run_bounded(body);
        EXPECT_TRUE(child.exited_with(kReturned)) << child.wait_status;
        EXPECT_EQ(child.output, c.expected);
        std::filesystem::remove_all(path);
        std::filesystem::remove(other);
    }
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

// A datagram socket bound at a path (a logger's or a service manager's
// stand-in) or, for a name starting with '@', at that abstract name. It
// reads only when asked, so a test can let its queue fill up.
class DatagramReceiver {
  public:
    explicit DatagramReceiver(const std::string& name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (name.empty() || name.size() >= sizeof address.sun_path) {
            return;
        }
        memcpy(address.sun_path, name.data(), name.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        } else {
            ++length;  // the path's zero
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~DatagramReceiver() { close_socket(); }
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    bool bound() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close_socket() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // Every datagram queued now, in order.
    std::vector<std::string> take_all() {
        std::vector<std::string> messages;
        char message[4096];
        ssize_t got;
        while (fd_ >= 0 && (got = recv(fd_, message, sizeof message, MSG_DONTWAIT)) >= 0) {
            messages.emplace_back(message, static_cast<size_t>(got));
        }
        return messages;
    }
    // Waits up to the limit for at least one datagram; all that came.
    std::vector<std::string> wait_for_some(
        std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
        std::vector<std::string> messages;
        poll_until(
            [&] {
                for (std::string& message : take_all()) {
                    messages.push_back(std::move(message));
                }
                return !messages.empty();
            },
            limit);
        return messages;
    }

  private:
    int fd_ = -1;
};

// True when the whole of `text` matches the POSIX extended expression
// `pattern` (the C library's matcher: no template code that the compiler
// cannot see through under the sanitizers).
inline bool matches_whole(const std::string& text, const std::string& pattern) {
    regex_t expression;
    if (regcomp(&expression, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    const bool matched = regexec(&expression, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&expression);
    return matched;
}

}  // namespace test
