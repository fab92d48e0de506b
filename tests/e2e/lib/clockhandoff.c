/*
 * clockhandoff PROGRAM [ARGS...]
 *
 * Put by the faketime wrapper in front of a program built for another
 * architecture than the wrapper (a 32-bit program under a 64-bit wrapper).
 * libfaketime's shared clock state (FAKETIME_SHARED) is laid out for the
 * wrapper's architecture, so the program must not use it, while the
 * programs it starts must, to tell the same time as the run.
 *
 * This helper is linked statically, so libfaketime is not loaded into it
 * and its clock is the real one. Given a shared state, it starts true(1)
 * with it, which makes the shared clock start now, notes the real time just
 * after (SLEEPFIX_CLOCK_START, nanoseconds since the epoch) and moves the
 * setting to SLEEPFIX_FAKETIME_SHARED. It sets SLEEPFIX_OWN_CLOCK and runs
 * PROGRAM in its place. The sleep shim preloaded into PROGRAM then keeps
 * PROGRAM's own clock state from its children, gives them the shared state
 * back and a FAKETIME that makes their clock tell its time (see sleepfix.c).
 */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static void start_shared_clock(const char* shared) {
    char name[] = "true";
    char* argv[] = {name, NULL};
    pid_t pid;
    if (posix_spawnp(&pid, name, NULL, NULL, argv, environ) != 0) {
        perror("clockhandoff: true");
        return;
    }
    waitpid(pid, NULL, 0);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char start[32];
    snprintf(start, sizeof start, "%lld", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    setenv("SLEEPFIX_CLOCK_START", start, 1);
    setenv("SLEEPFIX_FAKETIME_SHARED", shared, 1);
    unsetenv("FAKETIME_SHARED");
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: clockhandoff PROGRAM [ARGS...]\n");
        return 2;
    }
    const char* shared = getenv("FAKETIME_SHARED");
    if (shared != NULL)
        start_shared_clock(shared);
    setenv("SLEEPFIX_OWN_CLOCK", "1", 1);
    execv(argv[1], argv + 1);
    perror("clockhandoff: exec");
    return 127;
}
