// The bound of one wait, as every wait of the watchdog keeps it: a deadline
// on the monotonic clock, and the time of the slices waited out whole.
#pragma once

#include <algorithm>

namespace watchdog {

// The wait is over at its deadline, or once the slices that ran whole fill
// the bound, whichever comes first: a clock that stands still (a faked one)
// still ends it. A slice that a signal cut short is not counted, as it may
// have lasted no time at all; the deadline alone bounds those.
class WaitBound {
  public:
    WaitBound(long long now_ms, long long bound_ms)
        : bound_ms_(bound_ms), deadline_ms_(now_ms + bound_ms) {}

    // What is left of the wait; 0 or less once it is over.
    long long left_ms(long long now_ms) const {
        return std::min(deadline_ms_ - now_ms, bound_ms_ - whole_slices_ms_);
    }
    void count_whole_slice(long long milliseconds) { whole_slices_ms_ += milliseconds; }

  private:
    long long bound_ms_;
    long long deadline_ms_;
    long long whole_slices_ms_ = 0;
};

}  // namespace watchdog
