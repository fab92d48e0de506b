// The programs' way into the system log: one line a datagram on the log's
// socket, sent by our own small writer that never waits long. Each program
// gives its own name (the ident the log files the lines under).
#pragma once

#include <syslog.h>

#include <cstddef>

namespace varo {

inline constexpr char kJournalSocketPath[] = "/dev/log";
// Room for the longest journal text and the header before it.
inline constexpr std::size_t kJournalDatagramSize = 1200;
// How long a line waits for room in a full logger queue before it is
// dropped: long enough for a reading logger to take a burst, short enough
// that a stalled one costs the caller little.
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

// The local time now; 1 January, midnight, when it cannot be had.
JournalStamp journal_stamp_now();

// The datagram of one line as the C library's syslog() sends it, facility
// daemon: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: text", the day padded with a
// blank. Writes at most size - 1 bytes and a zero after them, and returns
// how many: the whole line, or as much of it as fits.
std::size_t format_journal_datagram(char* buffer, std::size_t size, int priority,
                                    const JournalStamp& stamp, const char* ident, long pid,
                                    const char* text);

// The sending end of the journal: a datagram socket, close-on-exec and
// non-blocking, connected to `path` at the first line, never earlier. A line
// that meets a full queue waits for room at most kJournalRoomWaitMilliseconds
// and is then dropped and counted, so the caller never waits long for a
// logger that has stopped reading. A socket whose logger went away (gone or
// refusing) is closed and connected anew, and the line sent once more.
class JournalSocket {
  public:
    // `path` and `ident` must outlive the object.
    JournalSocket(const char* path, const char* ident) : path_(path), ident_(ident) {}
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
    // Lets go of the socket; the next line connects anew. The counts stay.
    void disconnect();

  private:
    bool send_datagram(int priority, const char* text, const JournalStamp& stamp, long pid);
    bool connect_socket();

    const char* path_;
    const char* ident_;
    int fd_ = -1;
    unsigned long lost_ = 0;
    unsigned long lost_total_ = 0;
};

}  // namespace varo
