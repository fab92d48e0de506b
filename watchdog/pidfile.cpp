// The watchdog's own pid file (claimed with a record lock for the life of the
// process) and the manager's (read to tell whether the manager runs).
#include "pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug_output.h"
#include "decimal.h"
#include "globals.h"
#include "safe_file.h"

namespace watchdog {

long parse_pid_text(const char* text) {
    // Read as the appliance's 32-bit long reads it, whatever this build's long.
    return varo_clamped_decimal(text);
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

namespace {

// Requests the whole-file write lock without waiting, again while a signal
// interrupts the request.
bool request_lock(int fd, int command) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);  // l_pid 0, as open-file-description locks need
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long it grows
    errno = 0;
    while (fcntl(fd, command, &lock) < 0) {
        if (errno != EINTR) {
            return false;
        }
        errno = 0;
    }
    return true;
}

}  // namespace

bool take_instance_lock(int fd) {
#ifdef F_OFD_SETLK
    // An open-file-description lock belongs to this descriptor's open file,
    // not to the process: closing another descriptor of the same file (the
    // manager's pid file may be a link to ours, and it is read every pass)
    // cannot drop it, as it would drop a process-wide record lock.
    if (request_lock(fd, F_OFD_SETLK)) {
        return true;
    }
    if (errno != EINVAL) {
        return false;
    }
    // A kernel without them refuses the command itself.
#endif
    return request_lock(fd, F_SETLK);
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
    if (!watchdog::take_instance_lock(fd)) {
        return 1;  // held by another watchdog; its content stays as it is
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
