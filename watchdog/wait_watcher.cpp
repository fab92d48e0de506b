// The refresh of the operator's view during the launcher's waits.
#include "wait_watcher.h"

namespace watchdog {

void WaitingView::wait_began(std::size_t slot) {
    slot_ = static_cast<int>(slot);
    since_ = wall_time_();
}

// A refresh writes a file and sends a datagram, neither of which waits; it
// is never entered again from within itself.
void WaitingView::wait_tick() {
    if (slot_ == kNoWait || refreshing_)
        return;
    if (monotonic_ms_() - last_sent_ms_ < kWaitRefreshSeconds * 1000)
        return;
    refreshing_ = true;
    refresh_();
    refreshing_ = false;
    view_sent();
}

void WaitingView::wait_ended() {
    slot_ = kNoWait;
    since_ = 0;
}

void WaitingView::view_sent() {
    last_sent_ms_ = monotonic_ms_();
}

}  // namespace watchdog
