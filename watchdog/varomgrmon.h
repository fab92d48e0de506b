// varomgrmon: the manager watchdog. Process-wide state and the operations of
// the daemon, under the names the rest of the product knows them by.
#pragma once

#include <csignal>
#include <map>
#include <string>
#include <vector>

// ---- process-wide state (startup.cpp, shutdown_signal.cpp, db_check.cpp) ----
extern bool g_bDebug;                              // set once by main on "-debug"
extern volatile sig_atomic_t g_bShutdown_now;      // set by HandleSIGTERM only
extern char g_varo_home[512];                      // installation root, no trailing "/"
extern std::map<std::string, int> g_error_record;  // quarantine db -> consecutive failures

// ---- start-up and daemonisation (startup.cpp) ----
int close_all_file();
void start_daemon();
int ServiceStart();
void get_env_VARO_HOME();
void check_files();
void check_exe_file(const char* path);
void handle_event();

// ---- the signal handler and the pause between passes (shutdown_signal.cpp) ----
void HandleSIGTERM(int signo);
void check_sleep(unsigned int seconds);

// ---- version (version.cpp) ----
// Exported to the product's shared libraries (C linkage, default visibility).
extern "C" const char* GetVaroVersionStr();
extern "C" int GetVaroVersion();

// ---- pid files and manager liveness (pidfile.cpp) ----
int is_already_running(const char* pid_file);
int extract_pid(const char* pid_file);

// ---- control-script launcher (launcher.cpp) ----
int start_manager(int action);
int restart_hang_process();

// ---- database reachability checks (db_check.cpp) ----
int connect_db(const char* address, unsigned int port);
void get_all_connected_euq_db(std::vector<std::string>& peers);
bool check_euq_connection();

// ---- settings sources (settings.cpp) ----
void get_postfix_rcpt_check_host(char* buffer, int size);

// ---- supervision loop (supervision.cpp) ----
void monitor_manager();
