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
 */
#define _GNU_SOURCE
#include <errno.h>
#include <time.h>
#include <unistd.h>

unsigned int sleep(unsigned int seconds)
{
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
