// Building blocks of the database reachability checks, apart from the
// sockets and the shell so that they can be exercised on their own.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

namespace watchdog {

// connect_db's result when a shutdown request arrived while the connection
// was still pending: the probe has no verdict, and nobody counts it as a
// failure or as a sign of life.
constexpr int kProbeInterrupted = 3;

// Consecutive failed probes at which a quarantine database fails the check.
constexpr int kEuqFailedProbesToFail = 3;

// Port of every quarantine database, and the port the peer list selects.
constexpr int kEuqDbPort = 5432;

// IPv4 destination of a probe: the low 16 bits of the port, and the address
// text converted without any name lookup (a text that does not convert gives
// 255.255.255.255).
sockaddr_in probe_destination(const char* address, unsigned int port);

// The shell command that prints the remote address of every established
// connection on the PostgreSQL port, except loopback and the local database.
void format_peer_list_command(char* buffer, size_t size);

// Trims one line of the command's output and appends it to the peer list
// when it is a new IPv4 address text.
void add_peer_line(std::vector<std::string>& peers, const char* line);

// Empties the list and fills it from the output of the given command.
void read_peer_list(std::vector<std::string>& peers, const char* command);

using PeerProbe = std::function<int(const char* address)>;

// One quarantine check over an already built peer list: counts consecutive
// failed probes per database in g_error_record and reports false (clearing
// every count) once one of them reaches three. Those that reached three are
// put into `failing`, in list order, when it is given.
bool check_peers(const std::vector<std::string>& peers, const PeerProbe& probe,
                 std::vector<std::string>* failing = nullptr);

// check_euq_connection, also naming the databases that made it fail.
bool check_quarantine_dbs(std::vector<std::string>& failing);

}  // namespace watchdog
