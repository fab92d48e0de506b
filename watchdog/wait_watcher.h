// The launcher's long waits as the operator sees them: a control script can
// hold the loop for minutes, and the status line and the metrics file must
// not stand still meanwhile, or a long but healthy recovery would look like
// a watchdog that stopped.
#pragma once

#include <time.h>

#include <cstddef>
#include <functional>
#include <utility>

namespace watchdog {

// Told when a launch's wait begins and ends, and about once a second of it
// (with the keep-alive). Never waits.
class WaitWatcher {
  public:
    virtual ~WaitWatcher() = default;
    // `slot`: the overrun slot of what is waited for (status_view.h).
    virtual void wait_began(std::size_t slot) = 0;
    virtual void wait_tick() = 0;
    virtual void wait_ended() = 0;
};

// How often the view goes out again while a wait goes on: the same cadence
// as an idle watchdog's metrics file, so that a live watchdog's file is
// never much older than this.
inline constexpr long long kWaitRefreshSeconds = 30;
inline constexpr int kNoWait = -1;

// What is waited for and since when, and the refresh once the view has not
// gone out for kWaitRefreshSeconds of the wait.
class WaitingView : public WaitWatcher {
  public:
    using Clock = std::function<long long()>;  // milliseconds that never jump
    using WallClock = std::function<time_t()>;
    using Refresh = std::function<void()>;

    WaitingView(Clock monotonic_ms, WallClock wall_time, Refresh refresh)
        : monotonic_ms_(std::move(monotonic_ms)),
          wall_time_(std::move(wall_time)),
          refresh_(std::move(refresh)),
          last_sent_ms_(monotonic_ms_()) {}

    void wait_began(std::size_t slot) override;
    void wait_tick() override;
    void wait_ended() override;

    // The view has just gone out (after an action, at a pass's end, or by a
    // refresh): the next refresh is due kWaitRefreshSeconds from now.
    void view_sent();

    int waiting_slot() const { return slot_; }  // kNoWait: none
    time_t waiting_since() const { return since_; }

  private:
    Clock monotonic_ms_;
    WallClock wall_time_;
    Refresh refresh_;
    int slot_ = kNoWait;
    time_t since_ = 0;
    long long last_sent_ms_ = 0;
    bool refreshing_ = false;
};

}  // namespace watchdog
