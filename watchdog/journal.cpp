// The watchdog's journal lines, written through the programs' common writer
// (journal_socket.h), which never waits long for the system log. Nothing is
// opened before the first line: the descriptor clean-up at start-up has long
// been done by then, and the socket is close-on-exec, so neither the scripts
// nor the manager inherit it. When nothing listens on the log socket the
// lines are dropped and counted and the watchdog carries on as if there were
// no journal.
#include "journal.h"

#include <unistd.h>

#include <csignal>

#include "formatted_line.h"

namespace watchdog {

JournalSocket& system_journal() {
    static JournalSocket system_log(kJournalSocketPath);
    return system_log;
}

void journal_line(JournalSocket& journal, int priority, const char* text) {
    journal.send_line(priority, text, varo::journal_stamp_now(), static_cast<long>(getpid()));
}

void journal_line(int priority, const char* text) {
    journal_line(system_journal(), priority, text);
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

void journal_started(const char* version, const char* root, long pid, JournalSocket& journal) {
    const FormattedLine line = formatted("started, %s, root %s, pid %ld", version, root, pid);
    journal_line(journal, LOG_NOTICE, line.text);
}

void journal_stopped(int signo, int exit_status, JournalSocket& journal) {
    const FormattedLine line = formatted("stopped by %s (%d), exit status %d",
                                         shutdown_signal_name(signo), signo, exit_status);
    journal_line(journal, LOG_NOTICE, line.text);
}

}  // namespace watchdog
