// The local date as a day number.
#include "local_day.h"

namespace jobrunner {

namespace {

constexpr int kSecondsPerDay = 24 * 60 * 60;

}  // namespace

long local_day_number(const struct tm& local) {
    struct tm noon = {};
    noon.tm_year = local.tm_year;
    noon.tm_mon = local.tm_mon;
    noon.tm_mday = local.tm_mday;
    noon.tm_hour = 12;
    return static_cast<long>(timegm(&noon) / kSecondsPerDay);
}

}  // namespace jobrunner
