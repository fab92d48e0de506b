// A recording fake of the schedule's effects: what it ran, slept and logged,
// on a clock that sleeps and waited-for jobs move.
#pragma once

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "schedule.h"

namespace jobrunner {

using Lines = std::vector<std::string>;

// A recording stand-in for the world: sleeps and waited-for jobs move its
// clock, which counts seconds from the start of the run's day (and may go
// below it, or past its end, when a job steps it).
class FakeScheduleEffects : public ScheduleEffects {
  public:
    explicit FakeScheduleEffects(const RunTime& start)
        : clock_(start.hour * 3600 + start.min * 60 + start.sec), first_day_(start.day) {}

    void run_shell(const std::string& command) override {
        ran.push_back("shell " + command);
        clock_ += job_seconds ? job_seconds(command) : 0;
    }
    void launch_shuffled(const char* task_name, const std::string& command) override {
        ran.push_back(std::string("shuffled ") + task_name + " " + command);
    }
    void sleep_seconds(unsigned seconds) override {
        ran.push_back("sleep " + std::to_string(seconds));
        clock_ += static_cast<int>(seconds);
    }
    bool read_local_time(ClockReading& now) override {
        if (++time_reads_ == fail_time_read) {
            return false;
        }
        const long days = clock_ >= 0 ? clock_ / kDay : -((kDay - 1 - clock_) / kDay);
        const int of_day = static_cast<int>(clock_ - days * kDay);
        now = {of_day / 3600, of_day / 60 % 60, of_day % 60, first_day_ + days};
        return true;
    }
    void log(LOG_LEVEL level, int call_site, const char* function,
             const std::string& text) override {
        ran.push_back("log " + std::to_string(level) + " " + function + " (" +
                      std::to_string(call_site) + ") " + text);
    }
    void exit_process(int status) override { ran.push_back("exit " + std::to_string(status)); }

    // Launches and sleeps only, each command without the root's script folder.
    Lines launches() const {
        Lines lines;
        for (const std::string& line : ran) {
            if (line.rfind("log ", 0) == 0) {
                continue;
            }
            std::string::size_type at = line.find(kRoot + std::string("/script/"));
            lines.push_back(at == std::string::npos
                                ? line
                                : line.substr(0, at) + line.substr(at + strlen(kRoot) + 8));
        }
        return lines;
    }

    static constexpr const char* kRoot = "/inst";
    std::function<int(const std::string&)> job_seconds;
    int fail_time_read = -1;
    Lines ran;

  private:
    static constexpr long kDay = 86400;
    long clock_;
    long first_day_;
    int time_reads_ = 0;
};

}  // namespace jobrunner
