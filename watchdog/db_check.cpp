// Database reachability: a bounded TCP connect to one address, the list of
// quarantine databases this host is connected to, and the per-database count
// of consecutive failed probes.
#include "db_check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "keepalive.h"
#include "varomgrmon.h"

std::map<std::string, int> g_error_record;

namespace watchdog {
namespace {

const char kPeerListCommandFormat[] =
    "netstat -n|grep ESTABLISHED|grep -w %d|grep tcp|grep -v \"127.0.0.1\"|grep -v "
    "\"`/opt/KelpLabs/Amberdock/bin/adcfg /etc/conf/adk.conf val data_port ip`:%d\"|"
    "awk '{print $5}'|awk 'BEGIN {FS=\":\"} {print $1}'";

const time_t kConnectWaitSeconds = 10;

// A quarantine database that failed more than this many calls in a row fails
// the check.
const int kEuqFailureLimit = kEuqFailedProbesToFail - 1;

const char kPeerListLabel[] = "peer-list command";

int report_connect_error(int error) {
    fprintf(stderr, "Error connecting %d - %s\n", error, strerror(error));
    return -1;
}

// The socket became writable: the attempt has finished, well or not.
int connection_outcome(int sock) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    if (error == 0)
        return 0;
    fprintf(stderr, "Error in connection() %d - %s\n", error, strerror(error));
    return -1;
}

// Waits for a pending connection to complete, 10 seconds per wait.
int await_connection(int sock) {
    for (;;) {
        // A shutdown request leaves the probe without a verdict. Calling the
        // database reachable here would make a stopping watchdog run the
        // recovery actions on its way out.
        if (g_bShutdown_now)
            return kProbeInterrupted;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(sock, &writable);
        // select may change the limit, so every wait gets the full 10 seconds.
        timeval limit = {kConnectWaitSeconds, 0};
        const int ready = select(sock + 1, nullptr, &writable, nullptr, &limit);
        if (ready > 0)
            return connection_outcome(sock);
        if (ready == 0) {
            fputs("Timeout in select() - Cancelling!\n", stderr);
            return -1;
        }
        // A signal other than a shutdown request starts a new wait.
        if (errno != EINTR)
            return report_connect_error(errno);
    }
}

int set_non_blocking(int sock) {
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) {
        fprintf(stderr, "Error fcntl(..., F_GETFL) (%s)\n", strerror(errno));
        return 2;
    }
    if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        fprintf(stderr, "Error fcntl(..., F_SETFL) (%s)\n", strerror(errno));
        return 2;
    }
    return 0;
}

int probe_with_socket(int sock, const char* address, unsigned int port) {
    const sockaddr_in destination = probe_destination(address, port);
    const int mode = set_non_blocking(sock);
    if (mode != 0)
        return mode;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS)
        return report_connect_error(errno);
    return await_connection(sock);
}

int previous_count(const std::map<std::string, int>& previous, const std::string& peer) {
    const auto found = previous.find(peer);
    return found == previous.end() ? 0 : found->second;
}

bool any_count_over_limit() {
    return std::any_of(g_error_record.begin(), g_error_record.end(),
                       [](const auto& entry) { return entry.second > kEuqFailureLimit; });
}

void list_over_limit(const std::vector<std::string>& peers, std::vector<std::string>& failing) {
    for (const std::string& peer : peers) {
        if (previous_count(g_error_record, peer) > kEuqFailureLimit)
            failing.push_back(peer);
    }
}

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

void format_peer_list_command(char* buffer, size_t size) {
    snprintf(buffer, size, kPeerListCommandFormat, kEuqDbPort, kEuqDbPort);
}

void add_peer_line(std::vector<std::string>& peers, const char* line) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty())
        return;
    if (std::find(peers.begin(), peers.end(), text) != peers.end())
        return;
    if (inet_addr(text.c_str()) == INADDR_NONE)
        return;
    peers.push_back(text);
}

void OutputPieces::hand_over(const PieceSink& sink) {
    piece_[used_] = '\0';
    used_ = 0;
    sink(piece_);
}

void OutputPieces::feed(const char* bytes, std::size_t count, const PieceSink& sink) {
    for (std::size_t i = 0; i < count; ++i) {
        piece_[used_++] = bytes[i];
        if (bytes[i] == '\n' || used_ == kPeerLineReadSize - 1)
            hand_over(sink);
    }
}

void OutputPieces::finish(const PieceSink& sink) {
    if (used_ > 0)
        hand_over(sink);
}

void read_peer_list(std::vector<std::string>& peers, const char* command, Launcher& launcher) {
    peers.clear();
    OutputPieces pieces;
    const auto add = [&peers](const char* text) { add_peer_line(peers, text); };
    const QueryResult result = launcher.run_query(
        kPeerListLabel, command, kPeerListWaitLimitSeconds,
        [&](const char* bytes, std::size_t count) { pieces.feed(bytes, count, add); });
    if (result != QueryResult::kEnded) {
        // As when the command cannot be started: no database listed.
        peers.clear();
        return;
    }
    pieces.finish(add);
}

void read_peer_list(std::vector<std::string>& peers, const char* command) {
    read_peer_list(peers, command, system_launcher());
}

bool check_peers(const std::vector<std::string>& peers, const PeerProbe& probe,
                 std::vector<std::string>* failing) {
    std::map<std::string, int> previous;
    previous.swap(g_error_record);
    for (const std::string& peer : peers) {
        if (g_bShutdown_now)
            break;
        if (probe(peer.c_str()) < 0)
            g_error_record[peer] = previous_count(previous, peer) + 1;
    }
    // A shutdown request cuts the check short; what it saw so far is no
    // verdict, so the counts stay as the last complete check left them.
    if (g_bShutdown_now) {
        g_error_record.swap(previous);
        return true;
    }
    if (!any_count_over_limit())
        return true;
    if (failing != nullptr)
        list_over_limit(peers, *failing);
    g_error_record.clear();
    return false;
}

}  // namespace watchdog

int connect_db(const char* address, unsigned int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        const int error = errno;
        fprintf(stderr, "Error creating socket (%d %s)\n", error, strerror(error));
        return 1;
    }
    const int result = watchdog::probe_with_socket(sock, address, port);
    close(sock);
    return result;
}

void get_all_connected_euq_db(std::vector<std::string>& peers) {
    char command[1024] = {};
    watchdog::format_peer_list_command(command, 1023);
    watchdog::read_peer_list(peers, command);
}

bool watchdog::check_quarantine_dbs(std::vector<std::string>& failing) {
    std::vector<std::string> peers;
    get_all_connected_euq_db(peers);
    // Each probe may take its whole connect bound: the service manager hears
    // from us between them, so a long peer list never looks like a hang.
    return check_peers(
        peers,
        [](const char* address) {
            keepalive_ping();
            return connect_db(address, kEuqDbPort);
        },
        &failing);
}

bool check_euq_connection() {
    std::vector<std::string> failing;
    return watchdog::check_quarantine_dbs(failing);
}
