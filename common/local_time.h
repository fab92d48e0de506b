/* Reading the local time. Plain C, shared by both programs. */
#ifndef VARO_LOCAL_TIME_H
#define VARO_LOCAL_TIME_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The current local time into out: 1, or 0 when the clock or the conversion
 * fails (out is then not to be used). */
int varo_local_time(struct tm* out);

#ifdef __cplusplus
}
#endif

#endif
