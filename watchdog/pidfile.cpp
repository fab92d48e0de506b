// The watchdog's own pid file (claimed with a record lock for the life of the
// process) and the manager's (read to tell whether the manager runs).
#include "pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "safe_file.h"
#include "startup.h"
#include "varomgrmon.h"

namespace watchdog {

long parse_pid_text(const char* text) {
    const long number = strtol(text, nullptr, 10);
    // On the appliance's 32-bit long a larger number saturates at INT_MAX.
    return number > INT_MAX ? INT_MAX : number;
}

bool is_manager_link_target(const char* target, long length) {
    const long name_length = static_cast<long>(sizeof kManagerName) - 1;
    if (length < name_length || length > 4095) {
        return false;
    }
    const char* slash = strrchr(target, '/');
    const char* last = slash != nullptr ? slash + 1 : target;
    return strcmp(last, kManagerName) == 0;
}

}  // namespace watchdog

int is_already_running(const char* pid_file) {
    // Never through a link, created 0644 whatever the umask, and only a
    // regular file: a link, FIFO, device or folder planted there counts as a
    // file that cannot be opened. Close-on-exec: the scripts and the manager
    // we start must not inherit the descriptor that carries our lock.
    const int fd = varo_open_output(pid_file, VARO_OUTPUT_KEEP, O_SYNC);
    if (fd < 0) {
        exit(255);
    }
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long it grows
    errno = 0;
    while (fcntl(fd, F_SETLK, &lock) < 0) {
        if (errno != EINTR) {
            return 1;  // held by another watchdog; its content stays as it is
        }
        errno = 0;
    }
    if (ftruncate(fd, 0) != 0) {
        // not fatal: the id is still written below
    }
    char text[32] = {0};
    snprintf(text, 31, "%d", getpid());
    // The digits together with their terminating zero byte.
    if (write(fd, text, strlen(text) + 1) < 0) {
        // not fatal: the lock is what keeps a second watchdog out
    }
    fsync(fd);
    return 0;  // fd stays open: the lock lasts as long as the process
}

int extract_pid(const char* pid_file) {
    int result = 0;
    // Only a regular file counts: a FIFO or a device there is taken as a
    // missing file, and the open never waits for a writer.
    const int fd = varo_open_input(pid_file);
    if (fd < 0) {
        return result;
    }
    if (g_bDebug) {
        printf("%s: process pid_file = %s\n", watchdog::kProgramName, pid_file);
    }
    char text[128] = {0};
    if (read(fd, text, 127) <= 0) {
        close(fd);
        return result;
    }
    const long pid = watchdog::parse_pid_text(text);
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) {
        close(fd);
        return pid <= 0 ? 0 : -1;  // no signal ever goes to 0 or a negative id
    }
    result = -1;
    char link[64] = {0};
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096] = {0};
    const ssize_t length = readlink(link, target, sizeof target);
    if (length >= 0 && watchdog::is_manager_link_target(target, static_cast<long>(length))) {
        if (g_bDebug) {
            printf("%s: process[%d] is running\n", watchdog::kProgramName, static_cast<int>(pid));
        }
        result = static_cast<int>(pid);
    }
    close(fd);
    return result;
}
