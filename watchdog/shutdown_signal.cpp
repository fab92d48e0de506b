// The watchdog's signal handler and the pause between supervision passes that
// a shutdown request cuts short.
#include "shutdown_signal.h"

#include <unistd.h>

#include <cerrno>

#include "globals.h"
#include "keepalive.h"

volatile sig_atomic_t g_bShutdown_now = 0;

namespace watchdog {

volatile sig_atomic_t g_shutdown_signal = 0;

namespace {

// Results that the handler deliberately does not test.
void ignore_result(long) {}

// Each second of the pause tells the service manager that the loop is alive.
void sleep_one_second() {
    keepalive_ping();
    sleep(1);
}

// Appends `text` at `used` within `size` (keeping room for the zero).
std::size_t append_text(char* buffer, std::size_t size, std::size_t used, const char* text) {
    while (*text != '\0' && used + 1 < size) {
        buffer[used++] = *text++;
    }
    return used;
}

std::size_t append_number(char* buffer, std::size_t size, std::size_t used, long number) {
    char digits[24];
    std::size_t count = 0;
    unsigned long magnitude =
        number < 0 ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) {
        digits[count++] = '-';
    }
    while (count > 0 && used + 1 < size) {
        buffer[used++] = digits[--count];
    }
    return used;
}

}  // namespace

std::size_t format_signal_line(char* buffer, std::size_t size, int signo, long pid) {
    if (size == 0) {
        return 0;
    }
    std::size_t used = append_text(buffer, size, 0, "****** HandleSIGTERM[");
    used = append_number(buffer, size, used, signo);
    used = append_text(buffer, size, used, "], pid = [");
    used = append_number(buffer, size, used, pid);
    used = append_text(buffer, size, used, "] ******\n");
    buffer[used] = '\0';
    return used;
}

unsigned int interruptible_pause(unsigned int seconds, const volatile sig_atomic_t& stop,
                                 void (*sleep_one)()) {
    unsigned int steps = 0;
    while (steps < seconds) {
        sleep_one();
        ++steps;
        if (stop) {
            break;
        }
    }
    return steps;
}

}  // namespace watchdog

void HandleSIGTERM(int signo) {
    const int saved_errno = errno;
    if (g_bDebug) {
        // One write of a line formatted without stdio: safe in signal context
        // and never interleaved with a line the interrupted code is writing.
        char line[96];
        const std::size_t length = watchdog::format_signal_line(line, sizeof line, signo, getpid());
        watchdog::ignore_result(write(STDOUT_FILENO, line, length));
    }
    if (signo == SIGTERM || signo == SIGINT) {
        watchdog::g_shutdown_signal = signo;
        g_bShutdown_now = 1;
    }
    errno = saved_errno;
}

void check_sleep(unsigned int seconds) {
    watchdog::interruptible_pause(seconds, g_bShutdown_now, watchdog::sleep_one_second);
}
