// The watchdog's journal: one line in the system log for every change it
// sees and every action it takes, in normal and debug mode alike. Debug
// lines are a separate matter and never go here.
#pragma once

#include <syslog.h>

#include <cstddef>

namespace watchdog {

// Where journal lines go: the system log, or a recorder in tests.
using JournalWriter = void (*)(int priority, const char* text);

// Replaces the writer and returns the one in use before.
JournalWriter set_journal_writer(JournalWriter writer);

// One line at LOG_WARNING (an outage), LOG_NOTICE (an action or a change) or
// LOG_ERR (an action that could not be carried out).
void journal_line(int priority, const char* text);
__attribute__((format(printf, 2, 3))) void journal_printf(int priority, const char* format, ...);

// "SIGTERM" and "SIGINT", the signals that end the watchdog; else "signal".
const char* shutdown_signal_name(int signo);

// The lines at the start and at the orderly end of the watchdog.
void journal_started(const char* version, const char* root, long pid);
void journal_stopped(int signo, int exit_status);

// A launch left out because too many copies of the script are still running.
void journal_launch_skipped(const char* path, const char* argument, std::size_t running_copies);

}  // namespace watchdog
