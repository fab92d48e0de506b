// The local date as a day number, for the run's time and the schedule's
// clock readings alike.
#pragma once

#include <time.h>

namespace jobrunner {

// The local date of `local` as a count of days, so that readings of
// different days compare in order: 0 is 1 January 1970.
long local_day_number(const struct tm& local);

}  // namespace jobrunner
