// The bounded TCP connect that tells whether a database answers, made to
// many databases side by side: every connection is started at once and all
// are awaited together, within one bound. An unreachable database then costs
// a pass one bound, however many of them there are.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <string>
#include <vector>

namespace watchdog {

// A probe's result when a shutdown request arrived while its connection was
// still pending: the probe has no verdict, and nobody counts it as a failure
// or as a sign of life.
constexpr int kProbeInterrupted = 3;

// How long the connections of one batch are awaited, all together.
constexpr int kConnectWaitSeconds = 10;
constexpr int kConnectWaitMilliseconds = kConnectWaitSeconds * 1000;
// The longest single poll of the wait, so that the service manager hears
// from us every second of it.
constexpr int kProbeSliceMilliseconds = 1000;

// Pending connections of one batch, at most. A longer list is probed in
// batches, each with a bound of its own; a batch also ends early when the
// process cannot open another descriptor while it holds sockets of the
// batch, so a list longer than the descriptor limit still gets every probe.
constexpr std::size_t kMaxProbesPerBatch = 256;

// IPv4 destination of a probe: the low 16 bits of the port, and the address
// text converted without any name lookup (a text that does not convert gives
// 255.255.255.255).
sockaddr_in probe_destination(const char* address, unsigned int port);

// The shared wait's contact with the clock, the signals and the service
// manager, so that its bound can be checked without real time.
class ProbeWaitEffects {
  public:
    virtual ~ProbeWaitEffects() = default;
    // As poll() for the given sockets: the number ready, 0 when the time ran
    // out, or -1 with errno (EINTR when a signal cut the wait short).
    virtual int poll_sockets(pollfd* sockets, nfds_t count, int timeout_ms) = 0;
    // A clock that never jumps, in milliseconds.
    virtual long long monotonic_ms() = 0;
    virtual bool shutdown_requested() = 0;
    // Never waits.
    virtual void keep_alive() = 0;
};

// The real poll(), the monotonic clock, the shutdown flag and the keep-alive.
ProbeWaitEffects& system_probe_wait_effects();

// Probes every address on `port` and gives one result per address, in list
// order, each what connect_db gives for it alone: 0 answered, -1 refused,
// failed or silent for the whole bound, 1 no socket, 2 no non-blocking mode,
// kProbeInterrupted when a shutdown request came first. A signal other than
// a shutdown request neither ends nor lengthens the wait. The probes'
// messages go to standard error in list order.
std::vector<int> probe_all(const std::vector<std::string>& addresses, unsigned int port,
                           ProbeWaitEffects& effects);

}  // namespace watchdog

// ---- the system's own name ----
// One probe alone, as probe_all gives it: 0 answered, -1 refused, failed or
// silent for the whole bound, 1 no socket, 2 no non-blocking mode.
int connect_db(const char* address, unsigned int port);
