// The launcher's waits, each ending at a deadline that signals cannot move.
#include "bounded_wait.h"

#include <algorithm>

#include "launch_bounds.h"

namespace watchdog {
namespace {

constexpr long long kKeepAliveEveryMs = 1000;

}  // namespace

BoundedWait::BoundedWait(LauncherEffects& effects, int seconds, WaitWatcher* watcher)
    : effects_(effects),
      watcher_(watcher),
      bound_(effects.monotonic_ms(), static_cast<long long>(seconds) * 1000),
      // Due at once, as if the last keep-alive were a whole period ago.
      keep_alive_(effects.monotonic_ms() - kKeepAliveEveryMs, kKeepAliveEveryMs) {}

// By the clock, or by the whole steps where the clock stands still: the
// sooner of the two.
long long BoundedWait::left_ms() {
    return bound_.left_ms(effects_.monotonic_ms());
}

long long BoundedWait::until_keep_alive_ms() {
    return keep_alive_.left_ms(effects_.monotonic_ms());
}

bool BoundedWait::over() {
    return left_ms() <= 0;
}

void BoundedWait::keep_alive_when_due() {
    if (until_keep_alive_ms() > 0)
        return;
    effects_.keep_alive();
    if (watcher_ != nullptr)
        watcher_->wait_tick();
    keep_alive_ = WaitBound(effects_.monotonic_ms(), kKeepAliveEveryMs);
}

// A whole step, or less where the bound or the next keep-alive comes first.
long BoundedWait::next_step_ms() {
    const long long step =
        std::min({static_cast<long long>(kStepMilliseconds), left_ms(), until_keep_alive_ms()});
    return static_cast<long>(std::max(step, 1LL));
}

void BoundedWait::count_whole_step(long milliseconds) {
    bound_.count_whole_slice(milliseconds);
    keep_alive_.count_whole_slice(milliseconds);
}

bool BoundedWait::step() {
    keep_alive_when_due();
    const long milliseconds = next_step_ms();
    if (!effects_.sleep_step(milliseconds))
        return false;
    count_whole_step(milliseconds);
    return true;
}

long BoundedWait::read(int fd, char* buffer, std::size_t size) {
    keep_alive_when_due();
    const long milliseconds = next_step_ms();
    const long got = effects_.read_output(fd, buffer, size, milliseconds);
    if (got == kNoOutputYet)
        count_whole_step(milliseconds);
    return got;
}

}  // namespace watchdog
