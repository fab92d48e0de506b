// A recording fake of the launcher's effects, on a clock of its own in
// milliseconds: children end, report their exec outcome and print their
// output at given steps (tenths of a second) after their start, so launch
// sequences can be checked without real time. Signals come one at a time or
// in a storm, and the clock the launcher reads may stand still.
#pragma once

#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "launcher.h"

namespace test {

inline constexpr long kNever = -1;

// How one child behaves, in steps after its start.
struct FakeChild {
    long ends_after = 1;
    int exec_error = 0;         // the error number a failed exec reports
    long exec_known_after = 0;  // when the exec outcome can be read
    std::vector<std::pair<long, std::string>> output = {};  // printed at a step
    bool fork_fails = false;
    bool survives_kill = false;
};

// Signals every `every_ms` from step `from` until step `until`.
struct Storm {
    long from = kNever;
    long until = kNever;
    long every_ms = 1;
};

class FakeLauncherEffects : public watchdog::LauncherEffects {
  public:
    static constexpr pid_t kFirstPid = 100;
    static constexpr long kStepMs = watchdog::kStepMilliseconds;

    // Children in the order they are started; beyond the list, a child that
    // ends at its first step.
    std::vector<FakeChild> script;
    long long now_ms = 0;             // since the fake began
    long signal_at = kNever;          // one signal, at this step
    Storm storm;                      // many signals
    bool clock_stands_still = false;  // for the launcher; time still passes
    long shutdown_at = kNever;        // the shutdown flag is set from this step on
    std::vector<std::string> events;
    std::vector<long long> pings;  // when, in milliseconds

    long now() const { return static_cast<long>(now_ms / kStepMs); }
    // Steps that ran whole, and steps that a signal cut short.
    long whole_steps = 0;
    long cut_steps = 0;

    watchdog::Child spawn(const watchdog::ChildRequest& request) override {
        const FakeChild behaviour =
            started_.size() < script.size() ? script[started_.size()] : FakeChild{};
        std::string line = "spawn";
        for (int i = 0; request.argv[i] != nullptr; ++i)
            line += std::string(" ") + request.argv[i];
        if (request.own_process_group)
            line += " [own group]";
        if (request.capture_output)
            line += " [output]";
        event(line);
        if (behaviour.fork_fails)
            return watchdog::Child{-1, EAGAIN, -1, -1};
        started_.push_back(Started{behaviour, now_ms});
        const int index = static_cast<int>(started_.size()) - 1;
        watchdog::Child child;
        child.pid = kFirstPid + index;
        child.exec_outcome_fd = request.exec_outcome_pipe ? 1000 + index : -1;
        child.output_fd = request.capture_output ? 2000 + index : -1;
        return child;
    }

    bool reap(pid_t pid) override {
        Started& child = of(pid);
        if (child.reaped)
            return true;
        if (!ended(child))
            return false;
        child.reaped = true;
        event("reaped " + std::to_string(pid));
        return true;
    }

    bool sleep_step(long milliseconds) override { return wait_step(milliseconds); }

    long long monotonic_ms() override { return clock_stands_still ? 0 : now_ms; }

    int exec_outcome(int fd) override {
        const Started& child = started_.at(static_cast<size_t>(fd - 1000));
        return since(child.start) >= child.behaviour.exec_known_after * kStepMs
                   ? child.behaviour.exec_error
                   : watchdog::kExecOutcomePending;
    }

    // Output that is there is read at once, without time passing.
    long read_output(int fd, char* buffer, std::size_t size, long milliseconds) override {
        Started& child = started_.at(static_cast<size_t>(fd - 2000));
        const auto& output = child.behaviour.output;
        if (child.printed < output.size() &&
            since(child.start) >= output[child.printed].first * kStepMs) {
            const std::string& bytes = output[child.printed++].second;
            const std::size_t count = std::min(size, bytes.size());
            memcpy(buffer, bytes.data(), count);
            return static_cast<long>(count);
        }
        if (ended(child) && child.printed == output.size())
            return 0;
        return wait_step(milliseconds) ? watchdog::kNoOutputYet : watchdog::kStepCutShort;
    }

    void kill_group(pid_t group) override {
        event("kill group " + std::to_string(group));
        Started& child = of(group);
        if (!child.behaviour.survives_kill)
            child.killed = true;
    }

    void close_fd(int) override {}

    bool shutdown_requested() override { return shutdown_at != kNever && now() >= shutdown_at; }

    void debug_line(const char* text) override {
        std::string line(text);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        event("debug " + line);
    }

    void journal(int priority, const char* text) override {
        const char* level = priority == LOG_ERR       ? "err"
                            : priority == LOG_WARNING ? "warning"
                            : priority == LOG_NOTICE  ? "notice"
                                                      : "other";
        event(std::string("journal ") + level + ": " + text);
    }

    void keep_alive() override { pings.push_back(now_ms); }

    // The longest stretch, in milliseconds, from `from_ms` to now without a
    // keep-alive.
    long long longest_quiet(long long from_ms) const {
        long long longest = 0;
        long long last = from_ms;
        for (const long long ping : pings) {
            if (ping >= from_ms) {
                longest = std::max(longest, ping - last);
                last = ping;
            }
        }
        return std::max(longest, now_ms - last);
    }

  private:
    struct Started {
        FakeChild behaviour;
        long long start;
        bool reaped = false;
        bool killed = false;
        size_t printed = 0;
    };

    Started& of(pid_t pid) { return started_.at(static_cast<size_t>(pid - kFirstPid)); }

    long long since(long long start) const { return now_ms - start; }

    bool ended(const Started& child) const {
        return (child.behaviour.ends_after != kNever &&
                since(child.start) >= child.behaviour.ends_after * kStepMs) ||
               child.killed;
    }

    bool in_storm() const {
        return storm.from != kNever && now() >= storm.from &&
               (storm.until == kNever || now() < storm.until);
    }

    // A step of `milliseconds`, unless a signal comes first; false then.
    bool wait_step(long milliseconds) {
        long long ends = now_ms + milliseconds;
        if (in_storm())
            ends = std::min(ends, now_ms + storm.every_ms);
        const long long signal_ms = signal_at == kNever ? -1 : signal_at * kStepMs;
        if (signal_ms > now_ms && signal_ms < ends)
            ends = signal_ms;
        const bool whole = ends == now_ms + milliseconds && signal_ms != ends;
        now_ms = ends;
        ++(whole ? whole_steps : cut_steps);
        return whole;
    }

    // Each event with the step it happened at.
    void event(const std::string& text) { events.push_back(std::to_string(now()) + " " + text); }

    std::vector<Started> started_;
};

}  // namespace test
