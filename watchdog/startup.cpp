// Start-up of the watchdog: descriptor clean-up, the detach from the starting
// process, the installation root, the check of the files it must be able to
// run, and the arming of the signal handler.
#include "startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debug_output.h"
#include "globals.h"
#include "install_root.h"
#include "journal.h"
#include "keepalive.h"
#include "shutdown_signal.h"
#include "supervision.h"

bool g_bDebug = false;
char g_varo_home[512] = {0};

namespace watchdog {

namespace {

constexpr int kFailureStatus = 255;

// Results that the start-up deliberately does not test.
void ignore_result(long) {}

}  // namespace

DescriptorRange descriptors_to_close(rlim_t hard_limit, bool debug) {
    unsigned int end = kUnlimitedFiles;
    if (hard_limit != RLIM_INFINITY) {
        end = hard_limit > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(hard_limit);
    }
    // In debug mode the standard descriptors stay where the watchdog was started.
    return DescriptorRange{debug ? 3u : 0u, end};
}

bool close_listed_descriptors(unsigned int first, unsigned int end) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return false;
    }
    const int own = dirfd(dir);
    std::vector<int> open_descriptors;
    while (const dirent* entry = readdir(dir)) {
        char* rest = nullptr;
        const long fd = strtol(entry->d_name, &rest, 10);
        if (rest == entry->d_name || *rest != '\0' || fd == own) {
            continue;  // "." and "..", and the listing's own descriptor
        }
        if (fd >= static_cast<long>(first) && static_cast<unsigned long>(fd) < end) {
            open_descriptors.push_back(static_cast<int>(fd));
        }
    }
    closedir(dir);
    for (const int fd : open_descriptors) {
        close(fd);
    }
    return true;
}

// The hard limit may be a million descriptors or more: one close_range call,
// else only the descriptors that are open, and a plain loop as a last resort.
void close_descriptors(unsigned int first, unsigned int end) {
    if (first >= end) {
        return;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, end - 1, 0) == 0) {
        return;
    }
#endif
    if (close_listed_descriptors(first, end)) {
        return;
    }
    const unsigned int last = end > INT_MAX ? INT_MAX : end;
    for (unsigned int fd = first; fd < last; ++fd) {
        close(static_cast<int>(fd));
    }
}

HomeStatus normalise_varo_home(const char* value, char (&root)[kVaroHomeSize]) {
    if (value == nullptr || value[0] == '\0') {
        return HomeStatus::kMissing;
    }
    if (strlen(value) > kVaroHomeSize - 1) {
        return HomeStatus::kTooLong;
    }
    memset(root, 0, sizeof root);
    strncpy(root, value, kVaroHomeSize - 1);
    // Only one slash goes: "/" becomes the empty root, so paths start at "/".
    const std::size_t length = strlen(root);
    if (length > 0 && root[length - 1] == '/') {
        root[length - 1] = '\0';
    }
    return HomeStatus::kOk;
}

bool has_debug_switch(int argc, const char* const* argv) {
    bool debug = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-debug") == 0) {
            debug = true;
        }
    }
    return debug;
}

void set_environment_defaults() {
    // setenv without overwrite leaves a present value alone, even an empty one.
    setenv("VARO_HOME", VARO_DEFAULT_ROOT, 0);
    setenv("LD_LIBRARY_PATH", VARO_DEFAULT_ROOT "/lib", 0);
}

}  // namespace watchdog

using watchdog::kProgramName;

int close_all_file() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    const watchdog::DescriptorRange range =
        watchdog::descriptors_to_close(limit.rlim_max, g_bDebug);
    watchdog::close_descriptors(range.first, range.end);
    if (!g_bDebug) {
        for (int i = 0; i < 3; ++i) {
            watchdog::ignore_result(open("/dev/null", O_RDWR));
        }
    }
    return 0;
}

void start_daemon() {
    if (g_bDebug) {
        printf("%s: parent pid = %d\n", kProgramName, getpid());
    }
    // Flushed before the fork so that the child does not repeat the parent's lines.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        printf("%s: failed to create new process, quit\n", kProgramName);
        exit(watchdog::kFailureStatus);
    }
    if (pid > 0) {
        _exit(1);
    }
    if (g_bDebug) {
        printf("%s: child pid = %d\n", kProgramName, getpid());
    }
}

int ServiceStart() {
    get_env_VARO_HOME();
    check_files();
    handle_event();
    // After the descriptor clean-up, and before the first script or the
    // manager is started, so that none of them inherits NOTIFY_SOCKET.
    watchdog::keepalive_init();
    monitor_manager();
    // main ends the process with this status right after.
    watchdog::journal_stopped(watchdog::g_shutdown_signal, 0);
    return 0;
}

void get_env_VARO_HOME() {
    const char* value = getenv("VARO_HOME");
    switch (watchdog::normalise_varo_home(value, g_varo_home)) {
        case watchdog::HomeStatus::kMissing:
            printf("Missing environment variable: VARO_HOME , quit\n");
            exit(0);
        case watchdog::HomeStatus::kTooLong:
            printf("VARO_HOME = %s\n", value);
            printf("%s: VARO_HOME too long, quit\n", kProgramName);
            exit(0);
        case watchdog::HomeStatus::kOk:
            break;
    }
    if (g_bDebug) {
        printf("%s: VARO_HOME=%s\n", kProgramName, g_varo_home);
    }
}

void check_files() {
    char path[1024] = {0};
    snprintf(path, 1023, "%s/bin/%s", g_varo_home, "varomgr");
    check_exe_file(path);
    memset(path, 0, sizeof path);
    snprintf(path, 1023, "%s/script/%s", g_varo_home, "S99MANAGER");
    check_exe_file(path);
}

void check_exe_file(const char* path) {
    struct stat status;
    if (stat(path, &status) != 0) {
        printf("%s: failed to access exe file %s (errno:%d)\n", kProgramName, path, errno);
        exit(watchdog::kFailureStatus);
    }
    if (!S_ISREG(status.st_mode)) {
        printf("%s: not regular file  %s\n", kProgramName, path);
        exit(watchdog::kFailureStatus);
    }
    // One execute bit suffices; whether this user may run it is not asked.
    if ((status.st_mode & 0111) == 0) {
        printf("%s: not executabe file  %s\n", kProgramName, path);
        exit(watchdog::kFailureStatus);
    }
}

void handle_event() {
    // Restart semantics: an interrupted wait for a child resumes, a sleep ends early.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = HandleSIGTERM;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    setsid();
    if (g_bDebug) {
        return;
    }
    watchdog::close_descriptors(0, static_cast<unsigned int>(getdtablesize()) + 1);
    const int null_fd = open("/dev/null", O_RDWR);
    watchdog::ignore_result(dup(null_fd));
    watchdog::ignore_result(dup(null_fd));
}
