// The quarantine check over several calls, from random command output and
// probe results: the output is cut into the pieces fgets(line, 511) gives
// however it arrives from the pipe; the peer list holds each address text
// once, trimmed, in the order of first appearance, and only texts that
// convert to an IPv4 address; the databases named as failing are those that
// reached three failed calls, in list order;
// the count map holds only the peers that failed in consecutive calls, each
// with its count (1 or more), is empty after a false result, and is left as
// it was by a call that a shutdown request cut short.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "db_check.h"
#include "fuzz_support.h"
#include "varomgrmon.h"

namespace {

// The peer list command's output is read with fgets(line, 511, pipe).
constexpr size_t kFgetsSize = 511;
constexpr int kMaxCalls = 16;
constexpr int kFailureLimit = 2;

bool converts_to_ipv4(const std::string& text) {
    in_addr address;
    return inet_aton(text.c_str(), &address) != 0 && address.s_addr != INADDR_NONE;
}

std::vector<std::string> expected_peers(const std::vector<std::string>& lines) {
    std::vector<std::string> peers;
    for (std::string text : lines) {
        const size_t end = text.find_last_not_of("\r\n ");
        text.resize(end == std::string::npos ? 0 : end + 1);
        bool known = false;
        for (const std::string& peer : peers) {
            known = known || peer == text;
        }
        if (!text.empty() && !known && converts_to_ipv4(text)) {
            peers.push_back(text);
        }
    }
    return peers;
}

// One answer of the probe, and whether a shutdown request arrives during it.
struct ProbeAnswer {
    int result;
    bool shutdown;
};

ProbeAnswer answer_from(uint8_t byte) {
    static const int kResults[] = {-1, -1, -1, 0, 0, 1, 2, watchdog::kProbeInterrupted};
    const int result = kResults[byte % 8];
    return {result, result == watchdog::kProbeInterrupted || (byte & 0x80) != 0};
}

struct Model {
    std::map<std::string, int> counts;

    // The result of one call; `answers` are the probes actually made. The
    // peers that reached the limit go into `failing`, in list order.
    bool call(const std::vector<std::string>& peers, const std::vector<ProbeAnswer>& answers,
              std::vector<std::string>& failing) {
        std::map<std::string, int> next;
        for (size_t i = 0; i < answers.size(); ++i) {
            if (answers[i].shutdown) {
                return true;  // no verdict: the counts stay as they were
            }
            if (answers[i].result < 0) {
                const auto previous = counts.find(peers[i]);
                next[peers[i]] = (previous == counts.end() ? 0 : previous->second) + 1;
            }
        }
        counts.clear();
        for (const std::string& peer : peers) {
            const auto found = next.find(peer);
            if (found != next.end() && found->second > kFailureLimit) {
                failing.push_back(peer);
            }
        }
        if (!failing.empty()) {
            return false;
        }
        counts = next;
        return true;
    }
};

void check_peer_list(const std::vector<std::string>& peers) {
    for (size_t i = 0; i < peers.size(); ++i) {
        FUZZ_CHECK(!peers[i].empty());
        FUZZ_CHECK(peers[i].find_last_of("\r\n ") != peers[i].size() - 1);
        FUZZ_CHECK(converts_to_ipv4(peers[i]));
        for (size_t j = 0; j < i; ++j) {
            FUZZ_CHECK(peers[i] != peers[j]);
        }
    }
}

// The output as the pipe may hand it over: in chunks whose sizes follow
// from the bytes themselves, some crossing a piece's 510-character limit.
std::vector<std::string> pieces_as_read(const std::string& output) {
    std::vector<std::string> pieces;
    watchdog::OutputPieces reader;
    const auto keep = [&pieces](const char* text) { pieces.emplace_back(text); };
    for (size_t at = 0; at < output.size();) {
        const size_t chunk = 1 + static_cast<uint8_t>(output[at]) * 3u % 600;
        const size_t count = std::min(chunk, output.size() - at);
        reader.feed(output.data() + at, count, keep);
        at += count;
    }
    reader.finish(keep);
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes bytes(data, size);
    g_error_record.clear();
    g_bShutdown_now = 0;
    Model model;
    std::vector<std::string> peers = {"stale entry from an earlier call"};
    for (int call = 0; call < kMaxCalls && !bytes.empty(); ++call) {
        const std::string output = bytes.take(bytes.next() * 4u);
        const std::vector<std::string> lines = fuzz::fgets_pieces(output, kFgetsSize);
        FUZZ_CHECK(pieces_as_read(output) == lines);
        peers.clear();
        for (const std::string& line : lines) {
            watchdog::add_peer_line(peers, line.c_str());
        }
        check_peer_list(peers);
        FUZZ_CHECK(peers == expected_peers(lines));

        std::vector<ProbeAnswer> answers;
        size_t probe_calls = 0;
        std::vector<std::string> failing;
        // All listed peers are probed side by side; a shutdown request during
        // the wait leaves the peers still pending without a verdict.
        const bool ok = watchdog::check_peers(
            peers,
            [&](const std::vector<std::string>& probed) {
                FUZZ_CHECK(probed == peers);
                ++probe_calls;
                std::vector<int> results;
                for (size_t i = 0; i < probed.size(); ++i) {
                    answers.push_back(answer_from(bytes.next()));
                    results.push_back(answers.back().result);
                    if (answers.back().shutdown) {
                        g_bShutdown_now = 1;
                    }
                }
                return results;
            },
            &failing);
        const bool cut_short = g_bShutdown_now != 0;
        g_bShutdown_now = 0;

        // The list is probed once, as a whole.
        FUZZ_CHECK(probe_calls == 1);
        FUZZ_CHECK(cut_short || answers.size() == peers.size());
        std::vector<std::string> expected_failing;
        FUZZ_CHECK(ok == model.call(peers, answers, expected_failing));
        FUZZ_CHECK(failing == expected_failing);
        FUZZ_CHECK(g_error_record == model.counts);
        for (const auto& entry : g_error_record) {
            FUZZ_CHECK(entry.second >= 1);
        }
        FUZZ_CHECK(ok || g_error_record.empty());
    }
    g_error_record.clear();
    return 0;
}
