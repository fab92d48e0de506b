// Database probes side by side: a non-blocking connect to each address of a
// batch, then one wait for all of them. Each probe's result and message are
// those of a probe made alone; only the waiting is shared.
#include "db_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formatted_line.h"
#include "globals.h"
#include "keepalive.h"
#include "monotonic_clock.h"
#include "wait_bound.h"

namespace watchdog {
namespace {

// Not known yet: the connection is still pending.
constexpr int kProbePending = -100;

struct Probe {
    int fd = -1;
    int result = kProbePending;
    std::string message;  // for standard error, written in list order
};

void finish(Probe& probe, int result) {
    probe.result = result;
    if (probe.fd >= 0) {
        close(probe.fd);
        probe.fd = -1;
    }
}

void fail_connecting(Probe& probe, int error) {
    probe.message += formatted("Error connecting %d - %s\n", error, strerror(error)).text;
    finish(probe, -1);
}

bool set_non_blocking(Probe& probe) {
    const int flags = fcntl(probe.fd, F_GETFL, 0);
    if (flags < 0) {
        probe.message += formatted("Error fcntl(..., F_GETFL) (%s)\n", strerror(errno)).text;
        return false;
    }
    if (fcntl(probe.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        probe.message += formatted("Error fcntl(..., F_SETFL) (%s)\n", strerror(errno)).text;
        return false;
    }
    return true;
}

// Starts the connection on the probe's socket; the socket stays open only
// while the connection is pending.
void start_connection(Probe& probe, const sockaddr_in& destination) {
    if (!set_non_blocking(probe)) {
        finish(probe, 2);
        return;
    }
    if (connect(probe.fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) ==
        0) {
        finish(probe, 0);
        return;
    }
    if (errno != EINPROGRESS)
        fail_connecting(probe, errno);
}

// The socket became writable: the attempt has finished, well or not.
void read_outcome(Probe& probe) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(probe.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    if (error != 0)
        probe.message += formatted("Error in connection() %d - %s\n", error, strerror(error)).text;
    finish(probe, error == 0 ? 0 : -1);
}

bool pending(const Probe& probe) {
    return probe.result == kProbePending;
}

bool any_pending(const std::vector<Probe>& batch) {
    return std::any_of(batch.begin(), batch.end(), pending);
}

void end_pending(std::vector<Probe>& batch, int result, const char* message) {
    for (Probe& probe : batch) {
        if (pending(probe)) {
            probe.message += message;
            finish(probe, result);
        }
    }
}

void end_pending_with_error(std::vector<Probe>& batch, int error) {
    for (Probe& probe : batch) {
        if (pending(probe))
            fail_connecting(probe, error);
    }
}

// One poll over the pending sockets; the ready ones get their outcome.
// Returns poll's own result.
int poll_once(std::vector<Probe>& batch, ProbeWaitEffects& effects, int timeout_ms) {
    std::vector<pollfd> sockets;
    std::vector<Probe*> polled;
    for (Probe& probe : batch) {
        if (pending(probe)) {
            sockets.push_back(pollfd{probe.fd, POLLOUT, 0});
            polled.push_back(&probe);
        }
    }
    const int ready = effects.poll_sockets(sockets.data(), sockets.size(), timeout_ms);
    for (std::size_t i = 0; ready > 0 && i < sockets.size(); ++i) {
        if (sockets[i].revents != 0)
            read_outcome(*polled[i]);
    }
    return ready;
}

// One wait for every pending connection of the batch, with one deadline. A
// signal other than a shutdown request only starts the next slice, within
// the same deadline. The slices that ran out are counted as well, so that a
// clock that stands still cannot hold the wait beyond its bound.
void await_batch(std::vector<Probe>& batch, ProbeWaitEffects& effects) {
    // Nothing pending (every probe answered, failed or had no socket at
    // once): no wait, and nothing is asked of the effects.
    if (!any_pending(batch))
        return;
    WaitBound bound(effects.monotonic_ms(), kConnectWaitMilliseconds);
    while (any_pending(batch)) {
        // A shutdown request leaves the pending probes without a verdict.
        if (effects.shutdown_requested()) {
            end_pending(batch, kProbeInterrupted, "");
            return;
        }
        const long long left = bound.left_ms(effects.monotonic_ms());
        if (left <= 0) {
            end_pending(batch, -1, "Timeout in select() - Cancelling!\n");
            return;
        }
        effects.keep_alive();
        const int slice = static_cast<int>(std::min<long long>(left, kProbeSliceMilliseconds));
        const int ready = poll_once(batch, effects, slice);
        if (ready == 0)
            bound.count_whole_slice(slice);
        else if (ready < 0 && errno != EINTR)
            end_pending_with_error(batch, errno);
    }
}

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// Opens and starts the probes of one batch, from `next` on; stops early when
// no descriptor is left while the batch holds some (the rest go into the next
// batch). Returns the index after the batch.
std::size_t start_batch(const std::vector<std::string>& addresses, std::size_t next,
                        unsigned int port, std::vector<Probe>& batch) {
    while (next < addresses.size() && batch.size() < kMaxProbesPerBatch) {
        Probe probe;
        probe.fd = socket(AF_INET, SOCK_STREAM, 0);
        if (probe.fd < 0) {
            const int error = errno;
            if (out_of_descriptors(error) && any_pending(batch))
                break;
            probe.message +=
                formatted("Error creating socket (%d %s)\n", error, strerror(error)).text;
            probe.result = 1;
        } else {
            start_connection(probe, probe_destination(addresses[next].c_str(), port));
        }
        batch.push_back(std::move(probe));
        ++next;
    }
    return next;
}

class SystemProbeWaitEffects : public ProbeWaitEffects {
  public:
    int poll_sockets(pollfd* sockets, nfds_t count, int timeout_ms) override {
        return poll(sockets, count, timeout_ms);
    }
    long long monotonic_ms() override { return varo_monotonic_ms(); }
    bool shutdown_requested() override { return g_bShutdown_now != 0; }
    void keep_alive() override { keepalive_ping(); }
};

}  // namespace

sockaddr_in probe_destination(const char* address, unsigned int port) {
    sockaddr_in destination;
    memset(&destination, 0, sizeof(destination));
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(port & 0xFFFFu));
    // No name lookup; the conversion's failure value is used as it is.
    destination.sin_addr.s_addr = inet_addr(address);
    return destination;
}

ProbeWaitEffects& system_probe_wait_effects() {
    static SystemProbeWaitEffects effects;
    return effects;
}

std::vector<int> probe_all(const std::vector<std::string>& addresses, unsigned int port,
                           ProbeWaitEffects& effects) {
    std::vector<int> results;
    std::size_t next = 0;
    while (next < addresses.size()) {
        // A shutdown request between batches: the rest are not probed.
        if (next > 0 && effects.shutdown_requested()) {
            results.resize(addresses.size(), kProbeInterrupted);
            break;
        }
        std::vector<Probe> batch;
        next = start_batch(addresses, next, port, batch);
        await_batch(batch, effects);
        for (const Probe& probe : batch) {
            fputs(probe.message.c_str(), stderr);
            results.push_back(probe.result);
        }
    }
    return results;
}

}  // namespace watchdog

int connect_db(const char* address, unsigned int port) {
    const std::vector<int> results =
        watchdog::probe_all({address}, port, watchdog::system_probe_wait_effects());
    return results.front();
}
