// Stand-in for the product's manager process, for the sandbox only.
//
// At start it notes which descriptors it was handed (one line per descriptor,
// "<fd> <target>", in log/varomgr.<pid>.fds below the root), so a test can
// tell whether whoever started it leaked descriptors into it. Then it writes
// its process id as decimal text to bin/varomgr.pid below the root (following
// a link there, as a plain program would, but never waiting on a FIFO or
// writing into anything but a regular file: then it ends with status 1), runs
// until SIGTERM or SIGINT, removes the file and ends with status 0.
// The root is $VARO_HOME, or /opt/kelp/varo when that is unset or empty.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int) {
    g_stop = 1;
}

std::string root_dir() {
    const char* home = std::getenv("VARO_HOME");
    return (home != nullptr && home[0] != '\0') ? home : "/opt/kelp/varo";
}

// Lists /proc/self/fd before anything else is opened here. The directory
// stream has a descriptor of its own, which is left out.
void record_descriptors(const std::string& path) {
    std::string lines;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    const int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own)
            continue;
        char target[4096] = {0};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0)
            std::strcpy(target, "?");
        lines += std::to_string(fd) + " " + target + "\n";
    }
    closedir(dir);
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr)
        return;
    std::fputs(lines.c_str(), out);
    std::fclose(out);
}

bool write_pid_file(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ftruncate(fd, 0) != 0) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    const std::string text = std::to_string(getpid()) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

}  // namespace

int main() {
    const std::string root = root_dir();
    record_descriptors(root + "/log/varomgr." + std::to_string(getpid()) + ".fds");

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Block the stop signals until we wait for them, so one that arrives
    // between the test of the flag and the wait is not lost.
    sigset_t stop_set, old_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_set, &old_set);

    const std::string pid_file = root + "/bin/varomgr.pid";
    if (!write_pid_file(pid_file)) {
        std::fprintf(stderr, "varomgr: cannot write %s: %s\n", pid_file.c_str(),
                     std::strerror(errno));
        return 1;
    }
    while (!g_stop)
        sigsuspend(&old_set);

    // Only remove the file while it still names this process: a newer manager
    // may have been started meanwhile.
    char text[64] = {0};
    const int in = open(pid_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in >= 0) {
        struct stat status;
        if (fstat(in, &status) != 0 || !S_ISREG(status.st_mode) ||
            read(in, text, sizeof text - 1) < 0)
            text[0] = '\0';
        close(in);
    }
    if (std::atoi(text) == static_cast<int>(getpid()))
        unlink(pid_file.c_str());
    return 0;
}
