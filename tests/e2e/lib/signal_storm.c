/*
 * signal_storm PID SIGNAL COUNT INTERVAL_US [WHILE_PID]
 *
 * Sends SIGNAL (a number) to PID up to COUNT times, INTERVAL_US microseconds
 * of real time apart, and prints how many it sent. It stops early once PID
 * can no longer be signalled, or, when WHILE_PID is given, once that process
 * has ended (gone, or a zombie): a storm can then be held to exactly the
 * stretch of time a child of the target is running.
 *
 * The gap matters: a standard signal that is sent again before the target
 * has taken the last one is merged with it, so a storm sent back to back
 * would reach the target as a handful. A few milliseconds give the target
 * time to take each one.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The process exists and is not a zombie (its state, after the last ')' of
 * /proc/PID/stat, is not Z). */
static int running(long pid) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    const char* end = strrchr(text, ')');
    return end != NULL && end[1] == ' ' && end[2] != '\0' && end[2] != 'Z';
}

static long number(const char* text, const char* what) {
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0) {
        fprintf(stderr, "signal_storm: bad %s: %s\n", what, text);
        exit(2);
    }
    return value;
}

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: signal_storm PID SIGNAL COUNT INTERVAL_US [WHILE_PID]\n");
        return 2;
    }
    const long pid = number(argv[1], "pid");
    const int signo = (int)number(argv[2], "signal");
    const long count = number(argv[3], "count");
    const long interval_us = number(argv[4], "interval");
    const long while_pid = argc == 6 ? number(argv[5], "pid") : 0;
    if (pid <= 1) {
        fprintf(stderr, "signal_storm: refusing pid %ld\n", pid);
        return 2;
    }
    const struct timespec gap = {interval_us / 1000000, (interval_us % 1000000) * 1000};
    long sent = 0;
    while (sent < count) {
        if (while_pid > 0 && !running(while_pid))
            break;
        if (kill((pid_t)pid, signo) != 0)
            break;
        ++sent;
        struct timespec left = gap;
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    printf("%ld\n", sent);
    return 0;
}
