// The maintenance schedule through a fake clock driven by the input: random
// start times and settings, waited-for jobs that overrun their slot, clock
// jumps noticed when the clock is read, and readings that fail. What must
// hold: every sleep is at most 300 s; the loop ends (within 12 slots of the
// last disturbance); no slot is launched twice in one run, that is, every
// slot begins at a later five-minute boundary of the clock than the slot
// before; the run ends after slot 11, or at once from minute 59, or when the
// clock cannot be read, and launches nothing after that.
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "schedule.h"

namespace {

using jobrunner::ClockReading;

constexpr unsigned kLongestSleep = 300;
constexpr int64_t kSlotSeconds = 300;
constexpr int64_t kDaySeconds = 86400;
// A clock stepped back is held to at most one hour behind the latest time it
// showed, so that "later" keeps a meaning across the run.
constexpr int64_t kLongestStepBack = 3600;
const char kLastSlotJob[] = "/script/S99REPORT -s start";

struct Launch {
    std::string command;
    int64_t clock;
};

class FakeClock : public jobrunner::ScheduleEffects {
  public:
    FakeClock(fuzz::Bytes& bytes, int64_t start) : bytes_(bytes), now_(start), latest_(start) {}

    std::vector<Launch> launches;
    int disturbances = 0;
    int sleeps = 0;
    bool exited = false;

    void run_shell(const std::string& command) override {
        record(command);
        const bool background =
            command.size() >= 2 && command.compare(command.size() - 2, 2, " &") == 0;
        if (!background) {
            // Most waited-for jobs are short; some overrun one or more slots.
            const uint8_t byte = bytes_.next();
            const int64_t seconds = byte < 128 ? byte : (byte - 127) * 60;
            advance(seconds);
            disturbances += seconds > 0 ? 1 : 0;
        }
    }
    void launch_shuffled(const char*, const std::string& command) override { record(command); }
    void sleep_seconds(unsigned seconds) override {
        FUZZ_CHECK(!exited);
        FUZZ_CHECK(seconds <= kLongestSleep);
        ++sleeps;
        advance(seconds);
    }
    bool read_local_time(ClockReading& now) override {
        FUZZ_CHECK(!exited);
        const uint8_t byte = bytes_.next();
        if (byte == 0xFF) {
            return false;
        }
        if (byte >= 0xF0) {
            step_clock();
        }
        const int64_t of_day = now_ % kDaySeconds;
        now = {static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
               static_cast<int>(of_day % 60), static_cast<long>(now_ / kDaySeconds)};
        return true;
    }
    void log(LOG_LEVEL, int, const char*, const std::string&) override { FUZZ_CHECK(!exited); }
    void exit_process(int status) override {
        FUZZ_CHECK(status == 255);
        exited = true;
    }

  private:
    void record(const std::string& command) {
        FUZZ_CHECK(!exited);
        launches.push_back({command, now_});
    }
    void advance(int64_t seconds) {
        now_ += seconds;
        latest_ = now_ > latest_ ? now_ : latest_;
    }
    // A jump of up to two hours either way, as a settime or a stepping time
    // daemon makes it; a step back stops one hour behind the latest time.
    void step_clock() {
        const int high = bytes_.next();
        const int16_t raw = static_cast<int16_t>((high << 8) | bytes_.next());
        int64_t target = now_ + raw % 7201;
        if (target < latest_ - kLongestStepBack) {
            target = latest_ - kLongestStepBack;
        }
        now_ = target;
        latest_ = now_ > latest_ ? now_ : latest_;
        ++disturbances;
    }

    fuzz::Bytes& bytes_;
    int64_t now_;
    int64_t latest_;
};

// The clock's five-minute boundary at which each slot began: the first job
// after the hour jobs, and every job after a slot's last job.
std::vector<int64_t> slot_starts(const std::vector<Launch>& launches, size_t hour_jobs) {
    std::vector<int64_t> starts;
    for (size_t i = hour_jobs; i < launches.size(); ++i) {
        if (i == hour_jobs || launches[i - 1].command.find(kLastSlotJob) != std::string::npos) {
            starts.push_back(launches[i].clock / kSlotSeconds);
        }
    }
    return starts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes bytes(data, size);
    jobrunner::RunTime time;
    time.hour = bytes.next() % 24;
    time.min = bytes.next() % 60;
    time.sec = bytes.next() % 61;
    time.mday = 1 + bytes.next() % 31;
    time.wday = bytes.next() % 7;
    jobrunner::RunSettings settings;
    const uint8_t choice = bytes.next();
    settings.mgr_restart_hour = choice % 24;
    settings.bif_feedback_enable = (choice & 0x80) != 0;
    settings.bif_feedback_hour = bytes.next() % 24;
    settings.bif_feedback_wday = bytes.next() % 7;

    // Ten days in, so that a clock stepped back stays positive.
    time.day = 10;
    const int64_t start = time.day * kDaySeconds + time.hour * 3600 + time.min * 60 + time.sec;
    FakeClock clock(bytes, start);
    jobrunner::run_schedule("/root", settings, time, clock);

    size_t hour_jobs = 0;
    for (const jobrunner::Job& job : jobrunner::hour_jobs(time, settings)) {
        hour_jobs += job.launch == jobrunner::Launch::kLogOnly ? 0 : 1;
    }
    FUZZ_CHECK(clock.launches.size() >= hour_jobs);
    const std::vector<int64_t> starts = slot_starts(clock.launches, hour_jobs);
    for (size_t i = 1; i < starts.size(); ++i) {
        FUZZ_CHECK(starts[i] > starts[i - 1]);
    }
    // Each disturbance may cost at most one more pass through the slots.
    FUZZ_CHECK(starts.size() <= 12u * (clock.disturbances + 1));
    FUZZ_CHECK(clock.sleeps <= 40 * (clock.disturbances + 1));
    if (!clock.exited) {
        if (starts.empty()) {
            FUZZ_CHECK(time.min == 59);
        } else {
            FUZZ_CHECK(starts.back() % 12 == jobrunner::kLastSlot);
        }
    }
    return 0;
}
