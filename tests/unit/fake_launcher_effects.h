// A recording fake of the launcher's effects, on a clock of its own counted
// in steps: children end, report their exec outcome and print their output
// at given steps after their start, so launch sequences can be checked
// without real time.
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

class FakeLauncherEffects : public watchdog::LauncherEffects {
  public:
    static constexpr pid_t kFirstPid = 100;

    // Children in the order they are started; beyond the list, a child that
    // ends at its first step.
    std::vector<FakeChild> script;
    long now = 0;               // steps since the fake began
    long signal_at = kNever;    // a signal cuts the step that reaches it short
    long shutdown_at = kNever;  // the shutdown flag is set from this step on
    std::vector<std::string> events;
    std::vector<long> pings;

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
        started_.push_back(Started{behaviour, now});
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

    bool sleep_step() override {
        ++now;
        return now != signal_at;
    }

    int exec_outcome(int fd) override {
        const Started& child = started_.at(static_cast<size_t>(fd - 1000));
        return now - child.start >= child.behaviour.exec_known_after
                   ? child.behaviour.exec_error
                   : watchdog::kExecOutcomePending;
    }

    long read_output(int fd, char* buffer, std::size_t size) override {
        Started& child = started_.at(static_cast<size_t>(fd - 2000));
        const auto& output = child.behaviour.output;
        if (child.printed < output.size() && now - child.start >= output[child.printed].first) {
            const std::string& bytes = output[child.printed++].second;
            const std::size_t count = std::min(size, bytes.size());
            memcpy(buffer, bytes.data(), count);
            return static_cast<long>(count);
        }
        if (ended(child) && child.printed == output.size())
            return 0;
        ++now;  // the step waited out
        return watchdog::kNoOutputYet;
    }

    void kill_group(pid_t group) override {
        event("kill group " + std::to_string(group));
        Started& child = of(group);
        if (!child.behaviour.survives_kill)
            child.killed_at = now;
    }

    void close_fd(int) override {}

    bool shutdown_requested() override { return shutdown_at != kNever && now >= shutdown_at; }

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

    void keep_alive() override { pings.push_back(now); }

    // The longest stretch, in steps, between `from` and the last step without
    // a keep-alive.
    long longest_quiet(long from) const {
        long longest = 0;
        long last = from;
        for (const long ping : pings) {
            if (ping >= from) {
                longest = std::max(longest, ping - last);
                last = ping;
            }
        }
        return std::max(longest, now - last);
    }

  private:
    struct Started {
        FakeChild behaviour;
        long start;
        bool reaped = false;
        long killed_at = kNever;
        size_t printed = 0;
    };

    Started& of(pid_t pid) { return started_.at(static_cast<size_t>(pid - kFirstPid)); }

    bool ended(const Started& child) const {
        return (child.behaviour.ends_after != kNever &&
                now - child.start >= child.behaviour.ends_after) ||
               child.killed_at != kNever;
    }

    // Each event with the step it happened at.
    void event(const std::string& text) { events.push_back(std::to_string(now) + " " + text); }

    std::vector<Started> started_;
};

}  // namespace test
