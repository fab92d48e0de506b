/* Writing a process id into a pid file. Plain C, shared by both programs. */
#ifndef VARO_PID_FILE_H
#define VARO_PID_FILE_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes pid as decimal digits, nothing else, over the file at path: never
 * through a link, only over a regular file, created 0644 (safe_file.h).
 * Returns 0, or -1 when the file cannot be opened for writing. */
int varo_write_pid_file(const char* path, pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
