/*
 * Preloaded into a program to record its peak resident size as it ends, so
 * that a scenario has a reading even of a run that ends before it can be
 * looked at in /proc.
 *
 * When a process whose program is named PEAK_AT_EXIT_COMM (default
 * varotasks) ends through exit or a return from main, one line "PID PPID
 * VmHWM-kB" is appended to the file named by PEAK_AT_EXIT_RECORD. Other
 * programs (the scripts it starts) record nothing.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The VmHWM field of /proc/self/status, in kB; -1 if not found. */
static long peak_kb(void) {
    char line[256];
    long kb = -1;
    FILE* status = fopen("/proc/self/status", "re");
    if (status == NULL)
        return -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0)
            kb = atol(line + 6);
    }
    fclose(status);
    return kb;
}

__attribute__((destructor)) static void record_peak(void) {
    const char* path = getenv("PEAK_AT_EXIT_RECORD");
    const char* comm = getenv("PEAK_AT_EXIT_COMM");
    char line[96];
    if (path == NULL || program_invocation_short_name == NULL ||
        strcmp(program_invocation_short_name, comm != NULL ? comm : "varotasks") != 0)
        return;
    const int saved = errno;
    const int length =
        snprintf(line, sizeof line, "%ld %ld %ld\n", (long)getpid(), (long)getppid(), peak_kb());
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        if (length > 0)
            (void)!write(fd, line, (size_t)length);
        close(fd);
    }
    errno = saved;
}
