// The journal, written to the system log's socket by our own small writer:
// the C library's syslog() sends on a blocking socket, and a logger that stops
// reading (a full forwarding queue, a stuck daemon) would hold the watchdog
// for ever. Nothing is opened here before the first line: the descriptor
// clean-up at start-up has long been done by then, and the socket is
// close-on-exec, so neither the scripts nor the manager inherit it. When
// nothing listens on the log socket the lines are dropped and counted and the
// watchdog carries on as if there were no journal.
#include "journal.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "formatted_line.h"

namespace watchdog {
namespace {

constexpr char kJournalIdent[] = "varomgrmon";
constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

JournalStamp stamp_now() {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return JournalStamp{0, 1, 0, 0, 0};
    }
    return JournalStamp{local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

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

std::size_t format_journal_datagram(char* buffer, std::size_t size, int priority,
                                    const JournalStamp& stamp, long pid, const char* text) {
    if (size == 0) {
        return 0;
    }
    const bool known_month = stamp.month >= 0 && stamp.month < 12;
    const int written = snprintf(buffer, size, "<%d>%s %2d %02d:%02d:%02d %s[%ld]: %s",
                                 LOG_DAEMON | (priority & LOG_PRIMASK),
                                 known_month ? kMonthNames[stamp.month] : "???", stamp.day,
                                 stamp.hour, stamp.minute, stamp.second, kJournalIdent, pid, text);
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
        format_journal_datagram(datagram, sizeof datagram, priority, stamp, pid, text);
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

JournalSocket& system_journal() {
    static JournalSocket system_log(kJournalSocketPath);
    return system_log;
}

void journal_line(JournalSocket& journal, int priority, const char* text) {
    journal.send_line(priority, text, stamp_now(), static_cast<long>(getpid()));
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
