/*
 * Preloaded into a job runner whose clock a scenario moves, in front of the
 * sleep shim and libfaketime: every sleep() of the run becomes a step that the
 * scenario takes with it.
 *
 * The run appends the seconds it asks for as one line to SLEEP_GATE_DIR/asked,
 * then waits until SLEEP_GATE_DIR/granted holds as many lines, and only then
 * sleeps, through the next library's sleep() (the sleep shim's, on the fake
 * clock). So the scenario sees the run at each of its sleeps, with what it
 * asked for, and sets the clock before the run goes on: when the run reads
 * the clock no longer depends on how busy the machine is.
 *
 * Only the process that finds SLEEP_GATE_DIR at its start waits, and it takes
 * the variable out of its environment: the programs it starts load this
 * library too, and sleep as usual, as does a copy of it that it forks. The
 * waiting reads no clock (a clock reading would make libfaketime take a new
 * setting early): it counts steps of real time, through the system call that
 * no preloaded library scales, and goes on after kWaitLimitSteps all the same,
 * so that a scenario that has gone cannot leave the run waiting for good.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kStepMilliseconds = 10, kWaitLimitSteps = 60000 /* ten minutes */ };

static char g_dir[512];
static pid_t g_gated_pid;
static unsigned long g_asked;

__attribute__((constructor)) static void take_gate_dir(void) {
    const char* dir = getenv("SLEEP_GATE_DIR");
    if (dir == NULL || strlen(dir) >= sizeof g_dir)
        return;
    strcpy(g_dir, dir);
    g_gated_pid = getpid();
    unsetenv("SLEEP_GATE_DIR");
}

/* One step of real time: the plain system call, with the kernel's own layout
 * of its argument (two longs, on both architectures). */
static void step_of_real_time(void) {
    struct {
        long seconds;
        long nanoseconds;
    } step = {0, kStepMilliseconds * 1000000L};
    syscall(SYS_nanosleep, &step, NULL);
}

static unsigned long lines_in(const char* path) {
    char buffer[4096];
    unsigned long lines = 0;
    ssize_t got;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i)
            lines += buffer[i] == '\n';
    }
    close(fd);
    return lines;
}

static void note_asked(unsigned int seconds) {
    char path[sizeof g_dir + 8], line[16];
    snprintf(path, sizeof path, "%s/asked", g_dir);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    int length = snprintf(line, sizeof line, "%u\n", seconds);
    if (write(fd, line, (size_t)length) != length)
        perror("sleep_gate: asked");
    close(fd);
}

static void wait_for_grant(void) {
    char path[sizeof g_dir + 8];
    snprintf(path, sizeof path, "%s/granted", g_dir);
    for (int steps = 0; lines_in(path) < g_asked && steps < kWaitLimitSteps; ++steps)
        step_of_real_time();
}

unsigned int sleep(unsigned int seconds) {
    static unsigned int (*next_sleep)(unsigned int);
    if (next_sleep == NULL)
        next_sleep = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
    if (g_gated_pid != 0 && getpid() == g_gated_pid) {
        ++g_asked;
        note_asked(seconds);
        wait_for_grant();
    }
    return next_sleep(seconds);
}
