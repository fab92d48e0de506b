// The watchdog's start-up, daemonisation and environment: the operations
// under the names the rest of the product knows them by, and the decisions
// behind them as plain functions so that they can be checked without forking,
// closing descriptors or sleeping.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace watchdog {

inline constexpr std::size_t kVaroHomeSize = 512;      // g_varo_home, with its zero
inline constexpr unsigned int kUnlimitedFiles = 1024;  // stand-in for an unlimited hard limit

// Descriptors [first, end) that the clean-up before the detach closes.
struct DescriptorRange {
    unsigned int first;
    unsigned int end;
};
DescriptorRange descriptors_to_close(rlim_t hard_limit, bool debug);

// Closes every open descriptor in [first, end), fast even for huge ranges.
void close_descriptors(unsigned int first, unsigned int end);
// The same through the list in /proc/self/fd; false when it cannot be read.
bool close_listed_descriptors(unsigned int first, unsigned int end);

enum class HomeStatus { kOk, kMissing, kTooLong };
// Checks an installation root taken from the environment (null when absent)
// and on success stores it into `root`, zero-filled, without one trailing "/".
HomeStatus normalise_varo_home(const char* value, char (&root)[kVaroHomeSize]);

// True when one of argv[1..argc-1] is exactly "-debug".
bool has_debug_switch(int argc, const char* const* argv);

// VARO_HOME and LD_LIBRARY_PATH defaults, each only when the variable is unset.
void set_environment_defaults();

}  // namespace watchdog

// ---- start-up and daemonisation (the system's own names) ----
int close_all_file();
void start_daemon();
int ServiceStart();
void get_env_VARO_HOME();
void check_files();
void check_exe_file(const char* path);
void handle_event();
