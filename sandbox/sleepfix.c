/*
 * Preloaded in front of libfaketime for the end-to-end tests. Under an
 * accelerated fake clock, libfaketime's sleep() can report a large non-zero
 * remainder after a sleep that ran its full course, which a caller reads as
 * "interrupted by a signal". This sleep() goes through nanosleep() (which
 * libfaketime scales correctly) and reports a remainder only when the sleep
 * really was cut short.
 *
 * Load order matters: this library must come before libfaketime in
 * LD_PRELOAD so that its sleep() wins, while its nanosleep() call still
 * reaches libfaketime's.
 *
 * A 32-bit program built with 64-bit time calls the C library's 64-bit time
 * entry points (__clock_gettime64, __nanosleep64, __select64, ...), which
 * libfaketime does not replace: its replacements carry the classic names,
 * which take 32-bit times. In such a build this library also provides those
 * entry points and hands each call on to the next library's classic function
 * (libfaketime's when it is loaded, else the C library's), converting the
 * times both ways, so the fake clock reaches the program as it reaches a
 * 64-bit one. Times past 2038 do not fit; the tests' fake times are earlier.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/*
 * libfaketime's clock state shared with the processes a program starts
 * (FAKETIME_SHARED) is laid out for the architecture of the library that
 * created it: a program of another architecture than its children (a 32-bit
 * program starting 64-bit scripts) must not hand its own state on, nor use
 * the state of a 64-bit faketime wrapper, or one of them waits forever on
 * the other's semaphore. Such a program is started through a launcher that
 * sets SLEEPFIX_OWN_CLOCK and moves the wrapper's setting, if any, to
 * SLEEPFIX_FAKETIME_SHARED, so that libfaketime makes a state of its own.
 * Once libfaketime has started (this library comes first in LD_PRELOAD and
 * so is set up after it), that state is removed and the wrapper's setting
 * goes back for the programs this one starts; at the end the setting is
 * hidden from libfaketime, which would otherwise remove the state it names.
 */
static int g_own_clock;

static void remove_own_clock_state(void) {
    char sem_name[256], shm_name[256];
    const char* own = getenv("FAKETIME_SHARED");
    if (own == NULL || sscanf(own, "%255s %255s", sem_name, shm_name) != 2)
        return;
    sem_unlink(sem_name);
    shm_unlink(shm_name);
}

/*
 * With the wrapper's state back, the programs this one starts count from the
 * start of the shared clock, which the launcher claimed just before starting
 * this program and passed on as SLEEPFIX_CLOCK_START (real nanoseconds since
 * the epoch), while this program counts from its own, later start. So they
 * get a FAKETIME of their own: the fake time the shared clock must have had
 * at its start for both to tell the same time (rounded up to a whole second,
 * so they run at most a second ahead), as seconds since the epoch
 * (FAKETIME_FMT=%s), at the same rate. libfaketime here reads FAKETIME again
 * now and then; getenv() below keeps giving it the program's own setting.
 */
static char* g_own_faketime;

static long long ceil_seconds(double seconds) {
    long long whole = (long long)seconds;
    return whole < seconds ? whole + 1 : whole;
}

static long long real_nanoseconds(void) {
    struct {
        long seconds;
        long nanoseconds;
    } now = {0, 0};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now); /* libfaketime passes it by */
    return (long long)now.seconds * 1000000000LL + now.nanoseconds;
}

static void give_children_the_shared_start(const char* shared_start) {
    const char* own = getenv("FAKETIME");
    struct timespec fake_now;
    /* The real time of the fake reading: halfway between two real ones. */
    long long before = real_nanoseconds();
    if (own == NULL || clock_gettime(CLOCK_REALTIME, &fake_now) != 0)
        return;
    long long real_now = before + (real_nanoseconds() - before) / 2;
    const char* rate_text = strrchr(own, 'x');
    double rate = rate_text ? strtod(rate_text + 1, NULL) : 1.0;
    double since_start = (real_now - strtoll(shared_start, NULL, 10)) / 1e9;
    double start = (double)fake_now.tv_sec + fake_now.tv_nsec / 1e9 - since_start * rate;
    char children[128];
    snprintf(children, sizeof children, "@%lld %s", ceil_seconds(start),
             rate_text ? rate_text : "");
    g_own_faketime = strdup(own);
    setenv("FAKETIME", children, 1);
    setenv("FAKETIME_FMT", "%s", 1);
}

__attribute__((constructor)) static void restore_shared_clock(void) {
    if (getenv("SLEEPFIX_OWN_CLOCK") == NULL)
        return;
    g_own_clock = 1;
    unsetenv("SLEEPFIX_OWN_CLOCK");
    remove_own_clock_state();
    const char* shared = getenv("SLEEPFIX_FAKETIME_SHARED");
    if (shared == NULL) {
        unsetenv("FAKETIME_SHARED");
        return;
    }
    setenv("FAKETIME_SHARED", shared, 1);
    unsetenv("SLEEPFIX_FAKETIME_SHARED");
    const char* shared_start = getenv("SLEEPFIX_CLOCK_START");
    if (shared_start != NULL) {
        give_children_the_shared_start(shared_start);
        unsetenv("SLEEPFIX_CLOCK_START");
    }
}

/* The C library's getenv(), but FAKETIME is this program's own setting. */
char* getenv(const char* name) {
    size_t length = strlen(name);
    if (g_own_faketime != NULL && strcmp(name, "FAKETIME") == 0)
        return g_own_faketime;
    for (char** entry = environ; entry != NULL && *entry != NULL; ++entry) {
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return *entry + length + 1;
    }
    return NULL;
}

__attribute__((destructor)) static void hide_shared_clock(void) {
    if (g_own_clock)
        unsetenv("FAKETIME_SHARED");
}

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#include <dlfcn.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>

struct timespec32 {
    int32_t tv_sec;
    int32_t tv_nsec;
};

struct timeval32 {
    int32_t tv_sec;
    int32_t tv_usec;
};

static int32_t narrow_seconds(time_t seconds) {
    if (seconds > INT32_MAX)
        return INT32_MAX;
    if (seconds < INT32_MIN)
        return INT32_MIN;
    return (int32_t)seconds;
}

/* The classic function NAME of the next library in the search order. */
static void* next_function(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

int shim_clock_gettime64(clockid_t clock, struct timespec* now) __asm__("__clock_gettime64");
int shim_clock_gettime64(clockid_t clock, struct timespec* now) {
    int (*next)(clockid_t, struct timespec32*) = next_function("clock_gettime");
    struct timespec32 classic = {0, 0};
    int result = next(clock, now ? &classic : NULL);
    if (result == 0 && now) {
        now->tv_sec = classic.tv_sec;
        now->tv_nsec = classic.tv_nsec;
    }
    return result;
}

time_t shim_time64(time_t* now) __asm__("__time64");
time_t shim_time64(time_t* now) {
    struct timespec wall;
    if (shim_clock_gettime64(CLOCK_REALTIME, &wall) != 0)
        return (time_t)-1;
    if (now)
        *now = wall.tv_sec;
    return wall.tv_sec;
}

int shim_gettimeofday64(struct timeval* now, void* zone) __asm__("__gettimeofday64");
int shim_gettimeofday64(struct timeval* now, void* zone) {
    int (*next)(struct timeval32*, void*) = next_function("gettimeofday");
    struct timeval32 classic = {0, 0};
    int result = next(now ? &classic : NULL, zone);
    if (result == 0 && now) {
        now->tv_sec = classic.tv_sec;
        now->tv_usec = classic.tv_usec;
    }
    return result;
}

int shim_nanosleep64(const struct timespec* want, struct timespec* rem) __asm__("__nanosleep64");
int shim_nanosleep64(const struct timespec* want, struct timespec* rem) {
    int (*next)(const struct timespec32*, struct timespec32*) = next_function("nanosleep");
    struct timespec32 classic_want = {0, 0};
    struct timespec32 classic_rem = {0, 0};
    if (want) {
        classic_want.tv_sec = narrow_seconds(want->tv_sec);
        classic_want.tv_nsec = (int32_t)want->tv_nsec;
    }
    int result = next(want ? &classic_want : NULL, rem ? &classic_rem : NULL);
    if (result != 0 && errno == EINTR && rem) {
        rem->tv_sec = classic_rem.tv_sec;
        rem->tv_nsec = classic_rem.tv_nsec;
    }
    return result;
}

int shim_clock_nanosleep64(clockid_t clock, int flags, const struct timespec* want,
                           struct timespec* rem) __asm__("__clock_nanosleep_time64");
int shim_clock_nanosleep64(clockid_t clock, int flags, const struct timespec* want,
                           struct timespec* rem) {
    int (*next)(clockid_t, int, const struct timespec32*, struct timespec32*) =
        next_function("clock_nanosleep");
    struct timespec32 classic_want = {0, 0};
    struct timespec32 classic_rem = {0, 0};
    if (want) {
        classic_want.tv_sec = narrow_seconds(want->tv_sec);
        classic_want.tv_nsec = (int32_t)want->tv_nsec;
    }
    int result = next(clock, flags, want ? &classic_want : NULL, rem ? &classic_rem : NULL);
    if (result == EINTR && rem) {
        rem->tv_sec = classic_rem.tv_sec;
        rem->tv_nsec = classic_rem.tv_nsec;
    }
    return result;
}

int shim_select64(int count, fd_set* readable, fd_set* writable, fd_set* failed,
                  struct timeval* timeout) __asm__("__select64");
int shim_select64(int count, fd_set* readable, fd_set* writable, fd_set* failed,
                  struct timeval* timeout) {
    int (*next)(int, fd_set*, fd_set*, fd_set*, struct timeval32*) = next_function("select");
    struct timeval32 classic = {0, 0};
    if (timeout) {
        classic.tv_sec = narrow_seconds(timeout->tv_sec);
        classic.tv_usec = (int32_t)timeout->tv_usec;
    }
    int result = next(count, readable, writable, failed, timeout ? &classic : NULL);
    /* Like the kernel's select, leave the time not slept in the timeout. */
    if (timeout) {
        timeout->tv_sec = classic.tv_sec;
        timeout->tv_usec = classic.tv_usec;
    }
    return result;
}
#endif

unsigned int sleep(unsigned int seconds) {
    struct timespec want = {(time_t)seconds, 0};
    struct timespec rem = {0, 0};

    if (seconds == 0)
        return 0;
    if (nanosleep(&want, &rem) == 0)
        return 0;
    if (errno != EINTR)
        return 0;
    /* Interrupted: round the remainder up, and never report more than was
     * asked for nor zero, so the caller can tell it was cut short. */
    unsigned long left = (unsigned long)rem.tv_sec + (rem.tv_nsec > 0 ? 1 : 0);
    if (left == 0)
        left = 1;
    if (left > seconds)
        left = seconds;
    return (unsigned int)left;
}
