/*
 * Preloaded into a job runner to make its older run end at the worst moment:
 * right after the runner has found it alive and before it sends SIGTERM.
 *
 * The process named by VANISH_AFTER_PROBE_PID is killed with SIGKILL as soon
 * as this process's first existence test of it (signal 0, by kill or through
 * a pidfd) has succeeded, and the test returns only once that process has
 * gone for good (reaped, so that any later signal to the pid fails). Only a
 * process whose program is named VANISH_AFTER_PROBE_COMM (default varotasks)
 * does this, so the scripts it starts are left alone. Every call is passed on
 * to the C library unchanged otherwise.
 *
 * So that a scenario can tell that its fault really happened, each step is
 * appended as one line to the file named by VANISH_AFTER_PROBE_RECORD:
 * "probe PID alive" (the existence test succeeded), "vanished PID" (the
 * process is gone, before the test returns) and, for every later signal to
 * that pid, "signal PID SIGNAL sent" or "signal PID SIGNAL failed ERRNO".
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int done;
static pid_t vanished_pid;

/* Appends one line to the record, if one is asked for. */
static void record(const char* format, long pid, long a, long b) {
    const char* path = getenv("VANISH_AFTER_PROBE_RECORD");
    char line[128];
    if (path == NULL)
        return;
    const int length = snprintf(line, sizeof line, format, pid, a, b);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    if (length > 0)
        (void)!write(fd, line, (size_t)length);
    close(fd);
}

/* A signal to the process made to vanish: recorded with its outcome. */
static void record_signal(pid_t pid, int sig, int result, int error) {
    if (!done || pid != vanished_pid || sig == 0)
        return;
    if (result == 0)
        record("signal %ld %ld sent\n", pid, sig, 0);
    else
        record("signal %ld %ld failed %ld\n", pid, sig, error);
}

static pid_t target(void) {
    const char* text = getenv("VANISH_AFTER_PROBE_PID");
    const char* comm = getenv("VANISH_AFTER_PROBE_COMM");
    if (done || text == NULL || program_invocation_short_name == NULL)
        return 0;
    if (strcmp(program_invocation_short_name, comm != NULL ? comm : "varotasks") != 0)
        return 0;
    return (pid_t)atoi(text);
}

static int (*real_kill(void))(pid_t, int) {
    static int (*next)(pid_t, int);
    if (next == NULL)
        next = (int (*)(pid_t, int))dlsym(RTLD_NEXT, "kill");
    return next;
}

/* Kills the older run and waits (at most about 20 s) until it is gone. */
static void make_it_vanish(pid_t pid) {
    done = 1;
    vanished_pid = pid;
    record("probe %ld alive\n", pid, 0, 0);
    real_kill()(pid, SIGKILL);
    for (int i = 0; i < 2000; ++i) {
        if (real_kill()(pid, 0) != 0 && errno == ESRCH) {
            record("vanished %ld\n", pid, 0, 0);
            return;
        }
        const struct timespec pause = {0, 10 * 1000 * 1000};
        /* A raw system call: a sleep through the C library may be scaled
         * by a faked clock. */
        syscall(SYS_nanosleep, &pause, NULL);
    }
}

int kill(pid_t pid, int sig) {
    const int result = real_kill()(pid, sig);
    const int saved = errno;
    record_signal(pid, sig, result, saved);
    if (sig == 0 && result == 0 && pid > 0 && pid == target())
        make_it_vanish(pid);
    errno = saved;
    return result;
}

/* The pid behind a pidfd of this process, from its fdinfo; 0 if unknown. */
static pid_t pid_of_pidfd(int fd) {
    char path[64];
    char line[256];
    pid_t pid = 0;
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE* info = fopen(path, "re");
    if (info == NULL)
        return 0;
    while (fgets(line, sizeof line, info) != NULL) {
        if (strncmp(line, "Pid:", 4) == 0)
            pid = (pid_t)atoi(line + 4);
    }
    fclose(info);
    return pid;
}

int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
    const long result = syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags);
    const int saved = errno;
    if (done)
        record_signal(pid_of_pidfd(pidfd), sig, (int)result, saved);
    if (sig == 0 && result == 0) {
        const pid_t pid = pid_of_pidfd(pidfd);
        if (pid > 0 && pid == target())
            make_it_vanish(pid);
    }
    errno = saved;
    return (int)result;
}
