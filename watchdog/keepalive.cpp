// The keep-alive datagrams. One socket for the life of the process, opened
// after the descriptor clean-up; a send never waits and never raises SIGPIPE.
#include "keepalive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace watchdog {
namespace {

struct KeepAlive {
    int fd = -1;
    sockaddr_un address{};
    socklen_t length = 0;
    unsigned long failed = 0;
};

KeepAlive keep_alive;

}  // namespace

bool notify_address(const char* value, sockaddr_un& address, socklen_t& length) {
    if (value == nullptr || (value[0] != '/' && value[0] != '@')) {
        return false;
    }
    const std::size_t text_length = strlen(value);
    if (text_length < 2 || text_length > sizeof(address.sun_path)) {
        return false;
    }
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, value, text_length);
    if (value[0] == '@') {
        address.sun_path[0] = '\0';  // abstract: the name has no terminating zero
    } else if (text_length == sizeof(address.sun_path)) {
        return false;  // a path needs room for its zero
    }
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text_length +
                                    (value[0] == '/' ? 1 : 0));
    return true;
}

void keepalive_init() {
    const char* value = getenv(kNotifySocketVariable);
    const bool reachable =
        value != nullptr && notify_address(value, keep_alive.address, keep_alive.length);
    unsetenv(kNotifySocketVariable);
    if (!reachable || keep_alive.fd >= 0) {
        return;
    }
    keep_alive.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

namespace {

void send_datagram(const char* bytes, std::size_t length) {
    if (keep_alive.fd < 0) {
        return;
    }
    const ssize_t sent =
        sendto(keep_alive.fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&keep_alive.address), keep_alive.length);
    if (sent < 0) {
        ++keep_alive.failed;
    }
}

}  // namespace

void keepalive_ping() {
    send_datagram(kKeepAliveMessage, sizeof(kKeepAliveMessage) - 1);
}

void keepalive_status(const char* text) {
    char datagram[kStatusDatagramSize];
    std::size_t used = sizeof(kStatusPrefix) - 1;
    memcpy(datagram, kStatusPrefix, used);
    for (; text != nullptr && *text != '\0' && used < sizeof datagram; ++text) {
        datagram[used++] = *text == '\n' ? ' ' : *text;
    }
    send_datagram(datagram, used);
}

unsigned long keepalive_failed_count() {
    return keep_alive.failed;
}

}  // namespace watchdog
