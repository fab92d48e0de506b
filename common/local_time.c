/* Reading the local time. */
#include "local_time.h"

int varo_local_time(struct tm* out) {
    const time_t now = time(NULL);
    return now != (time_t)-1 && localtime_r(&now, out) != NULL;
}
