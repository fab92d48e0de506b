// The debug output: lines go out only in debug mode, each flushed at once.
#include "debug_output.h"

#include <cstdio>

#include "globals.h"

namespace watchdog {

void print_debug_line(const char* text) {
    if (!g_bDebug)
        return;
    fputs(text, stdout);
    fflush(stdout);
}

}  // namespace watchdog
