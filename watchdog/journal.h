// The watchdog's journal: one line in the system log for every change it
// sees and every action it takes, in normal and debug mode alike. Debug
// lines are a separate matter and never go here.
#pragma once

#include <syslog.h>

#include <cstddef>

#include "journal_socket.h"

namespace watchdog {

class JournalSocket;

// The journal's one way out: the socket of the system log (kJournalSocketPath).
JournalSocket& system_journal();

// One line at LOG_WARNING (an outage), LOG_NOTICE (an action or a change) or
// LOG_ERR (an action that could not be carried out), stamped with the local
// time and the watchdog's pid; into the system journal unless another
// socket is given.
void journal_line(int priority, const char* text);
void journal_line(JournalSocket& journal, int priority, const char* text);

// "SIGTERM" and "SIGINT", the signals that end the watchdog; else "signal".
const char* shutdown_signal_name(int signo);

// The lines at the start and at the orderly end of the watchdog.
void journal_started(const char* version, const char* root, long pid,
                     JournalSocket& journal = system_journal());
void journal_stopped(int signo, int exit_status, JournalSocket& journal = system_journal());

// --- the system log's side ---------------------------------------------------
// The writer is the programs' common one (journal_socket.h); the watchdog's
// lines carry its own name.

inline constexpr char kJournalIdent[] = "varomgrmon";
using varo::JournalStamp;
using varo::kJournalDatagramSize;
using varo::kJournalLostFormat;
using varo::kJournalRoomWaitMilliseconds;
using varo::kJournalSocketPath;

// The datagram of one of the watchdog's lines:
// "<PRI>Mmm dd hh:mm:ss varomgrmon[PID]: text" (see varo::format_journal_datagram).
inline std::size_t format_journal_datagram(char* buffer, std::size_t size, int priority,
                                           const JournalStamp& stamp, long pid, const char* text) {
    return varo::format_journal_datagram(buffer, size, priority, stamp, kJournalIdent, pid, text);
}

// The common writer under the watchdog's name.
class JournalSocket : public varo::JournalSocket {
  public:
    // `path` must outlive the object.
    explicit JournalSocket(const char* path) : varo::JournalSocket(path, kJournalIdent) {}
};

}  // namespace watchdog
