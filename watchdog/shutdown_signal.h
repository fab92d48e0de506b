// The watchdog's signal handler and the pause between supervision passes: the
// parts of them that are decisions, as plain functions that tests can drive
// without signals or sleeping.
#pragma once

#include <csignal>
#include <cstddef>

namespace watchdog {

// The signal that asked for the shutdown (0 before one came), for the journal.
extern volatile sig_atomic_t g_shutdown_signal;

// Formats the signal handler's debug line without stdio (async-signal-safe).
// Returns its length; the text is cut to fit and always zero-terminated.
std::size_t format_signal_line(char* buffer, std::size_t size, int signo, long pid);

// The pause of check_sleep: at most `seconds` calls of sleep_one, stopping
// after a call once `stop` is set. Returns the number of calls made.
unsigned int interruptible_pause(unsigned int seconds, const volatile sig_atomic_t& stop,
                                 void (*sleep_one)());

}  // namespace watchdog

// ---- the system's own names ----
// The handler of SIGTERM, SIGINT and SIGUSR1: sets the shutdown flag for the
// first two, and in debug mode writes one line.
void HandleSIGTERM(int signo);
// The pause between passes, `seconds` long at most, cut short by a shutdown
// request.
void check_sleep(unsigned int seconds);
