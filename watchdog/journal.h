// The watchdog's journal: one line in the system log for every change it
// sees and every action it takes, in normal and debug mode alike. Debug
// lines are a separate matter and never go here.
#pragma once

#include <syslog.h>

#include <cstddef>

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

inline constexpr char kJournalSocketPath[] = "/dev/log";
// Room for the longest journal text and the header before it.
inline constexpr std::size_t kJournalDatagramSize = 1200;
// How long a line waits for room in a full logger queue before it is
// dropped: long enough for a reading logger to take a burst, short enough
// that a stalled one costs a pass little.
inline constexpr int kJournalRoomWaitMilliseconds = 25;
// The line that says, before the first line that gets through again, how
// many were lost while the system log took none.
inline constexpr char kJournalLostFormat[] =
    "journal lines lost: %lu (the system log did not take them at once)";

// The local time a line carries, as struct tm counts it (month 0 to 11).
struct JournalStamp {
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// The datagram of one line as the C library's syslog() sends it, facility
// daemon: "<PRI>Mmm dd hh:mm:ss varomgrmon[PID]: text", the day padded with
// a blank. Writes at most size - 1 bytes and a zero after them, and returns
// how many: the whole line, or as much of it as fits.
std::size_t format_journal_datagram(char* buffer, std::size_t size, int priority,
                                    const JournalStamp& stamp, long pid, const char* text);

// The sending end of the journal: a datagram socket, close-on-exec and
// non-blocking, connected to `path` at the first line, never earlier. A line
// that meets a full queue waits for room at most kJournalRoomWaitMilliseconds
// and is then dropped and counted, so the watchdog never waits long for a
// logger that has stopped reading. A socket whose logger went away (gone or
// refusing) is closed and connected anew, and the line sent once more.
class JournalSocket {
  public:
    // `path` must outlive the object.
    explicit JournalSocket(const char* path) : path_(path) {}
    ~JournalSocket() { disconnect(); }
    JournalSocket(const JournalSocket&) = delete;
    JournalSocket& operator=(const JournalSocket&) = delete;

    // Sends the line, preceded by the count of lost lines when there are
    // some; true when the line got through.
    bool send_line(int priority, const char* text, const JournalStamp& stamp, long pid);
    // Lines dropped since the last one that got through.
    unsigned long lost_lines() const { return lost_; }
    // Lines dropped since the socket was made, the reports of them included.
    unsigned long lost_lines_total() const { return lost_total_; }

  private:
    bool send_datagram(int priority, const char* text, const JournalStamp& stamp, long pid);
    bool connect_socket();
    void disconnect();

    const char* path_;
    int fd_ = -1;
    unsigned long lost_ = 0;
    unsigned long lost_total_ = 0;
};

}  // namespace watchdog
