// The view's refresh during the launcher's waits: what a watcher hears of a
// launch, and the cadence at which a long wait sends the view again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_launcher_effects.h"
#include "launch_bounds.h"
#include "launcher.h"
#include "status_view.h"
#include "wait_watcher.h"

namespace {

using watchdog::Command;
using watchdog::kNoWait;
using watchdog::Launcher;
using watchdog::WaitingView;

// ---- the cadence, on a clock of the test's own ----

struct CadenceStep {
    long long at_ms;
    enum Kind { kBegin, kTick, kSent, kEnd } kind;
};

struct CadenceCase {
    std::string name;
    std::vector<CadenceStep> steps;
    std::vector<long long> refreshed_at_ms;
};

// Ticks once a second over [from, to), as the keep-alive comes.
std::vector<CadenceStep> ticks(long long from_ms, long long to_ms) {
    std::vector<CadenceStep> steps;
    for (long long at = from_ms; at < to_ms; at += 1000)
        steps.push_back({at, CadenceStep::kTick});
    return steps;
}

std::vector<CadenceStep> joined(std::vector<std::vector<CadenceStep>> parts) {
    std::vector<CadenceStep> steps;
    for (auto& part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

TEST(WatchdogWaitingView, RefreshesEveryThirtySecondsOfAWaitWithoutTheView) {
    const CadenceStep begin = {0, CadenceStep::kBegin};
    const std::vector<CadenceCase> cases = {
        {"a script's whole 302 s: every 30 s of it",
         joined({{begin}, ticks(0, 302000)}),
         {30000, 60000, 90000, 120000, 150000, 180000, 210000, 240000, 270000, 300000}},
        {"a wait shorter than the refresh time: none", joined({{begin}, ticks(0, 29000)}), {}},
        {"the view sent 20 s in: the next one 30 s after that",
         joined({{begin}, ticks(0, 20000), {{20000, CadenceStep::kSent}}, ticks(20000, 80000)}),
         {50000}},
        {"ticks after the wait ended: none",
         joined({{begin}, ticks(0, 10000), {{10000, CadenceStep::kEnd}}, ticks(10000, 100000)}),
         {}},
        {"ticks outside any wait (the pause's keep-alive): none", ticks(0, 100000), {}},
    };
    for (const CadenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        long long now_ms = 0;
        std::vector<long long> refreshed;
        WaitingView view([&] { return now_ms; }, [] { return time_t{1000}; },
                         [&] { refreshed.push_back(now_ms); });
        for (const CadenceStep& step : c.steps) {
            now_ms = step.at_ms;
            switch (step.kind) {
                case CadenceStep::kBegin:
                    view.wait_began(watchdog::kManagerScriptSlot);
                    break;
                case CadenceStep::kTick:
                    view.wait_tick();
                    break;
                case CadenceStep::kSent:
                    view.view_sent();
                    break;
                case CadenceStep::kEnd:
                    view.wait_ended();
                    break;
            }
        }
        EXPECT_EQ(refreshed, c.refreshed_at_ms);
    }
}

TEST(WatchdogWaitingView, AFirstWaitRefreshesThirtySecondsAfterTheStartNotAtOnce) {
    // The watchdog's first wait (the manager's start before the first pass)
    // comes before any view went out: nothing is due yet.
    long long now_ms = 500000;
    std::vector<long long> refreshed;
    WaitingView view([&] { return now_ms; }, [] { return time_t{1000}; },
                     [&] { refreshed.push_back(now_ms); });
    view.wait_began(watchdog::kManagerScriptSlot);
    for (; now_ms < 540000; now_ms += 1000)
        view.wait_tick();
    EXPECT_EQ(refreshed, std::vector<long long>{530000});
}

TEST(WatchdogWaitingView, NamesTheWaitAndItsStartUntilItEnds) {
    time_t wall = 5000;
    WaitingView view([] { return 0LL; }, [&] { return wall; }, [] {});
    EXPECT_EQ(view.waiting_slot(), kNoWait);
    view.wait_began(watchdog::kRcVaroSlot);
    wall = 5100;
    EXPECT_EQ(view.waiting_slot(), static_cast<int>(watchdog::kRcVaroSlot));
    EXPECT_EQ(view.waiting_since(), 5000);
    view.wait_ended();
    EXPECT_EQ(view.waiting_slot(), kNoWait);
    EXPECT_EQ(view.waiting_since(), 0);
}

// ---- what the launcher tells a watcher ----

class RecordingWatcher : public watchdog::WaitWatcher {
  public:
    explicit RecordingWatcher(const test::FakeLauncherEffects& fake) : fake_(fake) {}
    void wait_began(std::size_t slot) override {
        events.push_back(std::to_string(fake_.now()) + " began " + watchdog::overrun_label(slot));
    }
    void wait_tick() override { tick_ms.push_back(fake_.now_ms); }
    void wait_ended() override { events.push_back(std::to_string(fake_.now()) + " ended"); }

    std::vector<std::string> events;
    std::vector<long long> tick_ms;

  private:
    const test::FakeLauncherEffects& fake_;
};

struct LaunchCase {
    std::string name;
    test::FakeChild child;
    enum Kind { kManagerScript, kRcVaro, kCommand, kQuery } kind;
    std::vector<std::string> events;
};

const long kSteps = watchdog::kStepsPerSecond;
const long kScriptEnd =
    (watchdog::kScriptPauseSeconds + watchdog::kScriptWaitLimitSeconds) * kSteps;

void launch(Launcher& launcher, LaunchCase::Kind kind) {
    switch (kind) {
        case LaunchCase::kManagerScript:
            launcher.run_script("/r/script/S99MANAGER", "S99MANAGER", "restart", false,
                                watchdog::kManagerScriptSlot);
            return;
        case LaunchCase::kRcVaro:
            launcher.run_script("/etc/init.d/rcVaro", "rcVaro", "restart_others_hang", true,
                                watchdog::kRcVaroSlot);
            return;
        case LaunchCase::kCommand:
            launcher.run_command(watchdog::command_row(Command::kKillEuqutil));
            return;
        case LaunchCase::kQuery:
            launcher.run_query(watchdog::command_row(Command::kPeerList), "netstat",
                               [](const char*, std::size_t) {});
            return;
    }
}

TEST(WatchdogLauncherWaitWatcher, HearsOfEachLaunchFromItsStartToItsEnd) {
    const long never = test::kNever;
    const std::vector<LaunchCase> cases = {
        {"a hung S99MANAGER: its slot, to the bound",
         {never},
         LaunchCase::kManagerScript,
         {"0 began S99MANAGER", std::to_string(kScriptEnd) + " ended"}},
        {"rcVaro ending after its pause",
         {25},
         LaunchCase::kRcVaro,
         {"0 began rcVaro", "25 ended"}},
        {"a command", {3}, LaunchCase::kCommand, {"0 began killall_euqutil", "3 ended"}},
        {"a query, to its group's end",
         {never},
         LaunchCase::kQuery,
         {"0 began peer_list",
          std::to_string(watchdog::kPeerListWaitLimitSeconds * kSteps) + " ended"}},
        {"a fork that fails: nothing to wait for",
         {1, 0, 0, {}, true},
         LaunchCase::kManagerScript,
         {}},
    };
    for (const LaunchCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeLauncherEffects fake;
        fake.script = {c.child};
        Launcher launcher(fake);
        RecordingWatcher watcher(fake);
        launcher.set_wait_watcher(&watcher);
        launch(launcher, c.kind);
        EXPECT_EQ(watcher.events, c.events);
        // With every keep-alive of the wait, so never more than a second apart.
        for (std::size_t i = 1; i < watcher.tick_ms.size(); ++i)
            EXPECT_LE(watcher.tick_ms[i] - watcher.tick_ms[i - 1], 1000);
    }
}

TEST(WatchdogLauncherWaitWatcher, AHungScriptSendsTheViewEveryThirtySeconds) {
    test::FakeLauncherEffects fake;
    fake.script = {{test::kNever}};
    Launcher launcher(fake);
    std::vector<long long> refreshed;
    WaitingView view([&] { return fake.now_ms; }, [] { return time_t{0}; },
                     [&] { refreshed.push_back(fake.now_ms); });
    launcher.set_wait_watcher(&view);
    launcher.run_script("/r/script/S99MANAGER", "S99MANAGER", "restart", false,
                        watchdog::kManagerScriptSlot);
    // 302 s of pause and wait: ten refreshes, none more than 30 s after the
    // one before it.
    ASSERT_EQ(refreshed.size(), 10u);
    long long before = 0;
    for (const long long at : refreshed) {
        EXPECT_LE(at - before, 31000);
        before = at;
    }
    EXPECT_EQ(view.waiting_slot(), kNoWait);
}

}  // namespace
