// The pid files: the watchdog's own, claimed for the life of the process, and
// the manager's, read to tell whether the manager runs; and how the manager's
// pid text and the target of its executable link are read, as plain functions.
#pragma once

namespace watchdog {

inline constexpr char kManagerName[] = "varomgr";

// The number at the start of a pid file as strtol with base 10 reads it,
// held to the int range the way a 32-bit long holds it.
long parse_pid_text(const char* text);

// True when the link target of `length` bytes names the manager program: its
// last component is exactly "varomgr" and the length lies in 7..4095.
bool is_manager_link_target(const char* target, long length);

// Takes the single-instance lock, a write lock on the whole file, on `fd`
// without waiting. The lock lasts while that descriptor (or a copy of it) is
// open, whatever other descriptors of the file this process opens and closes.
// False when another process holds it or the system refuses it.
bool take_instance_lock(int fd);

}  // namespace watchdog

// ---- the system's own names ----
int is_already_running(const char* pid_file);
int extract_pid(const char* pid_file);
