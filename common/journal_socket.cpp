// The journal's writer on the system log's socket. The C library's syslog()
// sends on a blocking socket, and a logger that stops reading (a full
// forwarding queue, a stuck daemon) would hold the caller for ever. Nothing
// is opened here before the first line, and the socket is close-on-exec, so
// no program started meanwhile inherits it. When nothing listens on the log
// socket the lines are dropped and counted and the caller carries on as if
// there were no journal.
#include "journal_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace varo {
namespace {

constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A logger that is only slow keeps the socket; any other failure means the
// socket it bound is gone or no longer read by anyone.
bool logger_still_there(int send_error) {
    return send_error == EAGAIN || send_error == EWOULDBLOCK || send_error == ENOBUFS ||
           send_error == EINTR;
}

// The logger's queue is full: waits a little for room in it.
void wait_for_room(int fd) {
    pollfd room = {fd, POLLOUT, 0};
    poll(&room, 1, kJournalRoomWaitMilliseconds);
}

}  // namespace

JournalStamp journal_stamp_now() {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return JournalStamp{0, 1, 0, 0, 0};
    }
    return JournalStamp{local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::size_t format_journal_datagram(char* buffer, std::size_t size, int priority,
                                    const JournalStamp& stamp, const char* ident, long pid,
                                    const char* text) {
    if (size == 0) {
        return 0;
    }
    const bool known_month = stamp.month >= 0 && stamp.month < 12;
    const int written = snprintf(buffer, size, "<%d>%s %2d %02d:%02d:%02d %s[%ld]: %s",
                                 LOG_DAEMON | (priority & LOG_PRIMASK),
                                 known_month ? kMonthNames[stamp.month] : "???", stamp.day,
                                 stamp.hour, stamp.minute, stamp.second, ident, pid, text);
    if (written < 0) {
        buffer[0] = '\0';
        return 0;
    }
    const std::size_t whole = static_cast<std::size_t>(written);
    return whole < size ? whole : size - 1;
}

bool JournalSocket::send_line(int priority, const char* text, const JournalStamp& stamp, long pid) {
    if (lost_ > 0) {
        char report[128];
        snprintf(report, sizeof report, kJournalLostFormat, lost_);
        if (!send_datagram(LOG_WARNING, report, stamp, pid)) {
            ++lost_;
            ++lost_total_;
            return false;
        }
        lost_ = 0;
    }
    if (!send_datagram(priority, text, stamp, pid)) {
        ++lost_;
        ++lost_total_;
        return false;
    }
    return true;
}

bool JournalSocket::send_datagram(int priority, const char* text, const JournalStamp& stamp,
                                  long pid) {
    char datagram[kJournalDatagramSize];
    const std::size_t length =
        format_journal_datagram(datagram, sizeof datagram, priority, stamp, ident_, pid, text);
    // A full queue is given one short wait for room; a logger that went away
    // is connected to anew, and the line sent once more.
    bool waited = false;
    bool reconnected = false;
    for (;;) {
        if (fd_ < 0 && !connect_socket())
            return false;
        if (send(fd_, datagram, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return true;
        const int error = errno;
        if (logger_still_there(error)) {
            if (waited || error == EINTR)
                return false;
            waited = true;
            wait_for_room(fd_);
            continue;
        }
        disconnect();
        if (reconnected)
            return false;
        reconnected = true;
    }
}

bool JournalSocket::connect_socket() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path_) >= sizeof address.sun_path) {
        return false;
    }
    strcpy(address.sun_path, path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        return false;
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        disconnect();
        return false;
    }
    return true;
}

void JournalSocket::disconnect() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

}  // namespace varo
