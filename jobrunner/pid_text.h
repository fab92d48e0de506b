// The text of a pid file, as the run's own pid file and a delayed task's
// last-run file both hold it: decimal digits that name one process.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace jobrunner {

// What is read of a pid file at most: 127 bytes and the terminating zero.
constexpr size_t kPidTextBufferSize = 128;

// The pid named by an old pid file's text; 0 when it names no process.
pid_t old_pid_from_text(const char* text);

}  // namespace jobrunner
