/* The clock the programs' waits and durations are measured on. Plain C,
 * shared by both programs. */
#ifndef VARO_MONOTONIC_CLOCK_H
#define VARO_MONOTONIC_CLOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds of the monotonic clock, which never jumps whatever is done to
 * the wall clock; 0 when it cannot be read. */
long long varo_monotonic_ms(void);

#ifdef __cplusplus
}
#endif

#endif
