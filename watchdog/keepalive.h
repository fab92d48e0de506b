// The keep-alive to a service manager: when the watchdog was started with
// NOTIFY_SOCKET in its environment, it sends "WATCHDOG=1" there at every pass
// and at every step of a bounded wait, so that a watchdog that stops making
// progress is noticed and restarted from outside. Without NOTIFY_SOCKET every
// call here does nothing.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

namespace watchdog {

inline constexpr char kNotifySocketVariable[] = "NOTIFY_SOCKET";
inline constexpr char kKeepAliveMessage[] = "WATCHDOG=1";
inline constexpr char kStatusPrefix[] = "STATUS=";
// A status datagram, at most: the prefix and a text cut to fit.
inline constexpr std::size_t kStatusDatagramSize = 512;

// The datagram address that a NOTIFY_SOCKET value names: a path, or an
// abstract name when it starts with '@'. False for an empty, relative or
// over-long value, which names no socket we could reach.
bool notify_address(const char* value, sockaddr_un& address, socklen_t& length);

// Takes NOTIFY_SOCKET out of the environment, so that neither the scripts nor
// the manager inherit it, and opens a close-on-exec, non-blocking datagram
// socket for it. Call once, after the start-up's descriptor clean-up.
void keepalive_init();

// One "WATCHDOG=1" datagram, sent without waiting; a datagram that cannot be
// sent at once is simply left out, the next step sends another.
void keepalive_ping();

// One "STATUS=text" datagram, the text the service manager shows for the
// watchdog, sent as the ping is. The manager reads one assignment a line, so
// every newline in the text becomes a blank: the text cannot add another.
// A text too long for kStatusDatagramSize is cut.
void keepalive_status(const char* text);

// Datagrams (pings and status texts) lost because the socket would have
// blocked or the send failed.
unsigned long keepalive_failed_count();

}  // namespace watchdog
