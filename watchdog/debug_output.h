// The watchdog's debug output: what the program calls itself in its lines,
// and the one writer of a finished line to standard output.
#pragma once

namespace watchdog {

// Every message that names the program uses this text, whatever argv[0] says.
inline constexpr char kProgramName[] = "varomgrmon";

// In debug mode, `text` on standard output, flushed at once (a child started
// next must not repeat it); nothing otherwise.
void print_debug_line(const char* text);

}  // namespace watchdog
