// The watchdog's process-wide state, under the names the rest of the product
// knows it by. Each is defined beside the code that owns it: g_bDebug and
// g_varo_home in startup.cpp, g_bShutdown_now in shutdown_signal.cpp. The
// quarantine counts, g_error_record, belong to the database check alone
// (db_check.h).
#pragma once

#include <csignal>

extern bool g_bDebug;                          // set once by main on "-debug"
extern volatile sig_atomic_t g_bShutdown_now;  // set by HandleSIGTERM only
extern char g_varo_home[512];                  // installation root, no trailing "/"
