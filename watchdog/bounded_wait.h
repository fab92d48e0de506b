// One wait of the launcher with its bound: a deadline on the monotonic clock,
// waited out in steps of at most a tenth of a second, with the keep-alive at
// its start and then once a second of it.
#pragma once

#include <cstddef>

#include "launcher_effects.h"
#include "wait_bound.h"
#include "wait_watcher.h"

namespace watchdog {

// The wait ends at its deadline, whatever arrives: a signal that cuts a step
// short moves nothing, as the next step goes on towards the same deadline.
// The time of the steps that ran whole is counted as well, so that a clock
// that stands still (a faked one) still ends the wait once that time has
// reached the bound. A step is shortened to end at the deadline or at the
// next keep-alive, never after. On a clock that stands still, two waits are
// left without a bound of their own, as no clock then tells the time:
// - signals that cut every step short, as a cut step is not counted;
// - output dribbled one read at a time: a read that found output has not
//   waited and is no step, so a child that prints a little before each read
//   holds the wait for as long as it goes on printing. A query's output has
//   a limit of its own (kQueryOutputLimitBytes) that ends it after at most
//   that much.
class BoundedWait {
  public:
    // `watcher`, when given, hears of the wait with every keep-alive.
    BoundedWait(LauncherEffects& effects, int seconds, WaitWatcher* watcher = nullptr);

    // True once the deadline has come, or the whole steps have filled the
    // bound.
    bool over();
    // One step of the wait; false when a signal cut it short.
    bool step();
    // Reads a child's output for at most one step, as read_output does; a
    // read that found output has not waited and is no step.
    long read(int fd, char* buffer, std::size_t size);

  private:
    long long left_ms();
    long long until_keep_alive_ms();
    void keep_alive_when_due();
    long next_step_ms();
    void count_whole_step(long milliseconds);

    LauncherEffects& effects_;
    WaitWatcher* watcher_;
    WaitBound bound_;
    // The time to the next keep-alive, kept as a wait of its own.
    WaitBound keep_alive_;
};

}  // namespace watchdog
