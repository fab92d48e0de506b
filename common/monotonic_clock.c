/* The clock the programs' waits and durations are measured on. */
#include "monotonic_clock.h"

#include <time.h>

long long varo_monotonic_ms(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
