// The journal through syslog(3). Nothing is opened here before the first
// line: the descriptor clean-up at start-up has long been done by then, and
// the C library opens its socket close-on-exec, so neither the scripts nor
// the manager inherit it. When nothing listens on the log socket the lines
// are dropped and the watchdog carries on as if there were no journal.
#include "journal.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>

namespace watchdog {
namespace {

constexpr char kJournalIdent[] = "varomgrmon";

void write_to_system_log(int priority, const char* text) {
    static bool opened = false;
    if (!opened) {
        // No LOG_CONS and no LOG_PERROR: the journal never reaches a console
        // or the watchdog's own standard streams.
        openlog(kJournalIdent, LOG_PID, LOG_DAEMON);
        opened = true;
    }
    syslog(priority, "%s", text);
}

JournalWriter current_writer = write_to_system_log;

}  // namespace

JournalWriter set_journal_writer(JournalWriter writer) {
    const JournalWriter previous = current_writer;
    current_writer = writer;
    return previous;
}

void journal_line(int priority, const char* text) {
    current_writer(priority, text);
}

void journal_printf(int priority, const char* format, ...) {
    char text[1024] = {};
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    journal_line(priority, text);
}

const char* shutdown_signal_name(int signo) {
    switch (signo) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "signal";
    }
}

void journal_started(const char* version, const char* root, long pid) {
    journal_printf(LOG_NOTICE, "started, %s, root %s, pid %ld", version, root, pid);
}

void journal_stopped(int signo, int exit_status) {
    journal_printf(LOG_NOTICE, "stopped by %s (%d), exit status %d", shutdown_signal_name(signo),
                   signo, exit_status);
}

void journal_launch_skipped(const char* path, const char* argument, std::size_t running_copies) {
    journal_printf(LOG_ERR, "%s %s not started: %zu copies still running", path, argument,
                   running_copies);
}

}  // namespace watchdog
