// Building blocks of the database reachability checks, apart from the
// sockets and the shell so that they can be exercised on their own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db_probe.h"
#include "launcher.h"

namespace watchdog {

// Consecutive failed probes at which a quarantine database fails the check.
constexpr int kEuqFailedProbesToFail = 3;

// Port of every quarantine database, and the port the peer list selects.
constexpr int kEuqDbPort = 5432;

// The shell command that prints the remote address of every established
// connection on the PostgreSQL port, except loopback and the local database.
void format_peer_list_command(char* buffer, size_t size);

// Trims one line of the command's output and appends it to the peer list
// when it is a new IPv4 address text.
void add_peer_line(std::vector<std::string>& peers, const char* line);

// One output line of the peer-list command is read into a 512-byte buffer,
// at most 510 characters at a time (fgets stores size - 1 characters, so it
// is given 511); a longer line arrives in pieces, each handled as a line.
constexpr std::size_t kPeerLineBufferSize = 512;
constexpr std::size_t kPeerLineReadSize = kPeerLineBufferSize - 1;

// Cuts a stream of output into the texts that successive fgets(buffer,
// kPeerLineReadSize, pipe) calls give: pieces of at most 510 bytes, each
// ending after a newline or at the limit, each seen as a C text (cut at its
// first zero). Holds one piece at most, however long the output.
class OutputPieces {
  public:
    using PieceSink = std::function<void(const char* text)>;
    void feed(const char* bytes, std::size_t count, const PieceSink& sink);
    // The last piece, when the output ended without a newline.
    void finish(const PieceSink& sink);

  private:
    void hand_over(const PieceSink& sink);

    char piece_[kPeerLineBufferSize] = {};
    std::size_t used_ = 0;
};

// Empties the list and fills it from the output of the given command, run
// by `launcher` within the peer-list query's bound. A command that overruns
// the bound, or that a shutdown request cut short, leaves the list empty;
// the result says how the command went.
QueryResult read_peer_list(std::vector<std::string>& peers, const char* command,
                           Launcher& launcher);

// Probes every listed database and gives one result per database, in list
// order (probe_all on the quarantine port, in the real watchdog).
using PeerProbes = std::function<std::vector<int>(const std::vector<std::string>& peers)>;

// One quarantine check over an already built peer list: counts consecutive
// failed probes per database in g_error_record and reports false (clearing
// every count) once one of them reaches three. Those that reached three are
// put into `failing`, in list order, when it is given.
bool check_peers(const std::vector<std::string>& peers, const PeerProbes& probes,
                 std::vector<std::string>* failing = nullptr);

// One listed database and whether its probe of this check failed.
struct QuarantineProbe {
    std::string address;
    bool failed = false;
};

// What one quarantine check found: every database the peer list named, in
// list order, with its probe's result; those of them that reached three
// failed calls in a row; and whether the check took the probes at all (not
// when the peer-list command overran its bound or a shutdown request cut the
// probes short: the counts then stay as the last complete check left them).
struct QuarantineCheck {
    std::vector<QuarantineProbe> databases;
    std::vector<std::string> reached_limit;
    bool complete = false;
};

// check_euq_connection with the given launcher and probes, also telling what
// it found. A peer-list command that overran its bound tells nothing about
// any database: the counts stay as they were, nothing is probed and the
// check passes.
bool check_quarantine_dbs(QuarantineCheck& check, Launcher& launcher, const PeerProbes& probes);
// The real probes of the listed databases, side by side on the quarantine
// port.
std::vector<int> probe_quarantine_dbs(const std::vector<std::string>& peers);

}  // namespace watchdog

// ---- the system's own names, on system_launcher() and the real probes ----
// Quarantine database address -> its consecutive failed probes; only the
// check reads or writes it.
extern std::map<std::string, int> g_error_record;
void get_all_connected_euq_db(std::vector<std::string>& peers);
bool check_euq_connection();
