// The quarantine check: the list of quarantine databases this host is
// connected to, their probes, and the per-database count of consecutive
// failed probes.
#include "db_check.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>

#include "globals.h"

// Finds the peers by running a shell pipeline, probes them, and turns the results into a pass or
// fail verdict. check_quarantine_dbs drives one pass: read_peer_list streams the command's output
// through OutputPieces into add_peer_line, then check_peers probes the list and rebuilds
// g_error_record. That map is the only state kept between passes, so a verdict depends on earlier
// passes as well as the current one.
std::map<std::string, int> g_error_record;

namespace watchdog {
namespace {

// Both %d take the same port: the first selects connections, the second completes the local
// address:port pair to drop. The awk stages keep field five up to its first colon.
const char kPeerListCommandFormat[] =
    "netstat -n|grep ESTABLISHED|grep -w %d|grep tcp|grep -v \"127.0.0.1\"|grep -v "
    "\"`/opt/KelpLabs/Amberdock/bin/adcfg /etc/conf/adk.conf val data_port ip`:%d\"|"
    "awk '{print $5}'|awk 'BEGIN {FS=\":\"} {print $1}'";

// A quarantine database that failed more than this many calls in a row fails
// the check.
const int kEuqFailureLimit = kEuqFailedProbesToFail - 1;

const char kPeerListOverrun[] =
    "quarantine databases not probed: the peer-list command overran its bound, their counts "
    "kept";

// Uses find, not operator[], so that a lookup never inserts a zero entry.
int previous_count(const std::map<std::string, int>& previous, const std::string& peer) {
    const auto found = previous.find(peer);
    return found == previous.end() ? 0 : found->second;
}

bool any_count_over_limit() {
    return std::any_of(g_error_record.begin(), g_error_record.end(),
                       [](const auto& entry) { return entry.second > kEuqFailureLimit; });
}

// Walks the peers rather than the map, which would give address order instead of list order.
void list_over_limit(const std::vector<std::string>& peers, std::vector<std::string>& failing) {
    for (const std::string& peer : peers) {
        if (previous_count(g_error_record, peer) > kEuqFailureLimit)
            failing.push_back(peer);
    }
}

}  // namespace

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
    // Several connections to one host print the same address; keeping it once gives one probe and
    // one entry in the failing list.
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
        // For example, a 600-byte line is handed over as 510 bytes, then 90.
        if (bytes[i] == '\n' || used_ == kPeerLineReadSize - 1)
            hand_over(sink);
    }
}

void OutputPieces::finish(const PieceSink& sink) {
    if (used_ > 0)
        hand_over(sink);
}

QueryResult read_peer_list(std::vector<std::string>& peers, const char* command,
                           Launcher& launcher) {
    peers.clear();
    OutputPieces pieces;
    const auto add = [&peers](const char* text) { add_peer_line(peers, text); };
    const QueryResult result = launcher.run_query(
        command_row(Command::kPeerList), command,
        [&](const char* bytes, std::size_t count) { pieces.feed(bytes, count, add); });
    if (result != QueryResult::kEnded) {
        // As when the command cannot be started: no database listed.
        peers.clear();
        return result;
    }
    // Without this, a last address lacking a newline would be lost.
    pieces.finish(add);
    return result;
}

bool check_peers(const std::vector<std::string>& peers, const PeerProbes& probes,
                 std::vector<std::string>* failing) {
    if (g_bShutdown_now)
        return true;
    const std::vector<int> results = probes(peers);
    // A shutdown request cuts the check short; what it saw so far is no
    // verdict, so the counts stay as the last complete check left them.
    if (g_bShutdown_now)
        return true;
    std::map<std::string, int> previous;
    // Starting from an empty map drops the count of every peer that answered or is no longer
    // listed. With previous counts A=2 and B=1, a failure of A and a success of B leave only A=3,
    // which exceeds the limit of 2.
    previous.swap(g_error_record);
    for (std::size_t i = 0; i < peers.size() && i < results.size(); ++i) {
        // Only negative results count as failures; 1 (no socket) and 2 (no non-blocking mode) end
        // a run of failures just as 0 does.
        if (results[i] < 0)
            g_error_record[peers[i]] = previous_count(previous, peers[i]) + 1;
    }
    if (!any_count_over_limit())
        return true;
    // Must come before the clear, because it reads the counts.
    if (failing != nullptr)
        list_over_limit(peers, *failing);
    g_error_record.clear();
    return false;
}

bool check_quarantine_dbs(QuarantineCheck& check, Launcher& launcher, const PeerProbes& probes) {
    char command[1024] = {};
    format_peer_list_command(command, 1023);
    std::vector<std::string> peers;
    const QueryResult result = read_peer_list(peers, command, launcher);
    if (result == QueryResult::kOverrun) {
        launcher.report(LOG_WARNING, kPeerListOverrun);
        return true;
    }
    std::vector<int> results;
    const bool ok = check_peers(
        peers,
        [&](const std::vector<std::string>& listed) {
            results = probes(listed);
            return results;
        },
        &check.reached_limit);
    // check_peers takes no results once a shutdown request has come.
    check.complete = g_bShutdown_now == 0;
    for (std::size_t i = 0; i < peers.size(); ++i)
        check.databases.push_back({peers[i], i < results.size() && results[i] < 0});
    return ok;
}

std::vector<int> probe_quarantine_dbs(const std::vector<std::string>& peers) {
    return probe_all(peers, kEuqDbPort, system_probe_wait_effects());
}

}  // namespace watchdog

void get_all_connected_euq_db(std::vector<std::string>& peers) {
    char command[1024] = {};
    watchdog::format_peer_list_command(command, 1023);
    watchdog::read_peer_list(peers, command, watchdog::system_launcher());
}

bool check_euq_connection() {
    watchdog::QuarantineCheck check;
    return watchdog::check_quarantine_dbs(check, watchdog::system_launcher(),
                                          watchdog::probe_quarantine_dbs);
}
