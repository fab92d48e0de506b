// The maintenance schedule through a fake clock driven by the input: random
// start times and settings, waited-for jobs that overrun their slot, clock
// jumps noticed when the clock is read, and readings that fail. Everything
// the schedule does is recorded in order and compared with a model written
// apart from it: the hour jobs from a table of the hour's jobs, each slot's
// jobs from a table of the slot's jobs (the slot and hour taken from the
// clock at the slot's start), every job with its message, call site and
// launch kind; the first slot at once or after the wait to the next
// boundary; after each slot a 5 s pause, a clock reading and a sleep to the
// boundary after that reading, where the next slot begins (repeated only
// when the clock was stepped). Beyond that: every sleep is at most 300 s; no
// slot is launched twice in one run (every slot begins at a later five-minute
// boundary than the slot before); the run ends after slot 11, or at once from
// minute 59, or when the clock cannot be read, and does nothing after that.
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "schedule.h"

namespace {

using jobrunner::ClockReading;

constexpr unsigned kLongestSleep = 300;
constexpr int64_t kSlotSeconds = 300;
constexpr int64_t kHourSeconds = 3600;
constexpr int64_t kDaySeconds = 86400;
constexpr int kLastSlot = 11;
// A clock stepped back is held to at most one hour behind the latest time it
// showed, so that "later" keeps a meaning across the run.
constexpr int64_t kLongestStepBack = 3600;
const char kRoot[] = "/root";

struct Event {
    std::string text;
    int64_t clock;
    bool stepped;  // a reading after the clock was stepped
};

class FakeClock : public jobrunner::ScheduleEffects {
  public:
    FakeClock(fuzz::Bytes& bytes, int64_t start) : bytes_(bytes), now_(start), latest_(start) {}

    std::vector<Event> events;
    int disturbances = 0;
    int sleeps = 0;
    bool exited = false;

    void run_shell(const std::string& command) override {
        record("shell " + command);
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
    void launch_shuffled(const char* task_name, const std::string& command) override {
        record(std::string("shuffled ") + task_name + " " + command);
    }
    void sleep_seconds(unsigned seconds) override {
        FUZZ_CHECK(seconds <= kLongestSleep);
        record("sleep " + std::to_string(seconds));
        ++sleeps;
        advance(seconds);
    }
    bool read_local_time(ClockReading& now) override {
        const uint8_t byte = bytes_.next();
        if (byte == 0xFF) {
            record("read failed");
            return false;
        }
        const bool stepped = byte >= 0xF0;
        if (stepped) {
            step_clock();
        }
        record("read", stepped);
        const int64_t of_day = now_ % kDaySeconds;
        now = {static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
               static_cast<int>(of_day % 60)};
        return true;
    }
    void log(LOG_LEVEL level, int call_site, const char* function,
             const std::string& text) override {
        record("log " + std::to_string(level) + " " + function + " " + std::to_string(call_site) +
               " " + text);
    }
    void exit_process(int status) override {
        record("exit " + std::to_string(status));
        exited = true;
    }

  private:
    void record(const std::string& text, bool stepped = false) {
        FUZZ_CHECK(!exited);
        events.push_back({text, now_, stepped});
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

// ---- The model: the jobs of the hour and of each slot -------------------

enum class How { kBackground, kWaited, kWaitedLogAfter, kShuffled, kLogOnly };

struct ModelJob {
    const char* suffix;
    How how;
    int call_site;
    const char* task = nullptr;                   // kShuffled
    const char* message = "execute command: %s";  // "%s": the whole command
};

const ModelJob kPurgeLog{"/script/purge_log.sh &", How::kBackground, 349};
const ModelJob kFeedback{"/script/bif_connect_feedback.sh", How::kShuffled, 360,
                         "BIFConnectFeedback"};
const ModelJob kJobGetter{"/script/ibe_job_getter_script.sh &", How::kBackground, 370};
const ModelJob kJobDoer{"/script/ibe_job_doer_script.sh &", How::kBackground, 379};
const ModelJob kManagerRestart{"/script/S99MANAGER restart &", How::kBackground, 390};
const ModelJob kPurgePp{"/script/purge_pp.sh &", How::kBackground, 401};
const ModelJob kReleaseJava{"/script/release_java.sh &", How::kBackground, 408};
const ModelJob kCleanEuq{"/script/S99CLEANEUQ &", How::kBackground, 420};
const ModelJob kCleanExpire{"/script/S99CLEANEXPIRE &", How::kBackground, 430};
const ModelJob kAnalyze{"/script/db_maintain.sh analyze &", How::kBackground, 440};
const ModelJob kVacuum{"/script/db_maintain.sh vacuum &", How::kBackground, 454};
const ModelJob kPrefilter{"/script/check_prefilter_PR.sh", How::kShuffled, 467, "CheckPreFilterAC"};
const ModelJob kAgentRestart{"/script/S99TARNAGENT restart &", How::kBackground, 488, nullptr,
                             "restart TarnAgent command: %s"};
const ModelJob kIbeJobNote{nullptr, How::kLogOnly, 496, nullptr, "Time to perform IBE Job"};
const ModelJob kPurgeScanner{"/script/purge_scanner_info.sh &", How::kBackground, 508};
const ModelJob kPurgeFolder{
    "/script/purge_folder.sh /opt/kelp/varo/UI/adminUI/ROOT/download/ "
    "/opt/kelp/varo/UI/adminUI/ROOT/Email/ &",
    How::kBackground, 520};

std::vector<ModelJob> model_hour_jobs(const jobrunner::RunTime& t,
                                      const jobrunner::RunSettings& s) {
    const bool first_eight_minutes = t.min < 8;
    std::vector<ModelJob> jobs;
    if (t.mday % 3 == 0 && t.hour == 0) {
        jobs.push_back(kPurgeLog);
    }
    if (s.bif_feedback_enable && t.wday == s.bif_feedback_wday && t.hour == s.bif_feedback_hour &&
        first_eight_minutes) {
        jobs.push_back(kFeedback);
    }
    if (t.hour == 0) {
        jobs.push_back(kJobGetter);
    }
    if (t.hour == 3) {
        jobs.push_back(kJobDoer);
    }
    if (t.hour == s.mgr_restart_hour && first_eight_minutes) {
        jobs.push_back(kManagerRestart);
    }
    if (t.hour == 0) {
        jobs.insert(jobs.end(), {kPurgePp, kReleaseJava});
    } else if (t.hour == 1) {
        jobs.push_back(kCleanEuq);
    } else if (t.hour == 2) {
        jobs.push_back(kCleanExpire);
        if (first_eight_minutes) {
            jobs.push_back(kAnalyze);
        }
    } else if (t.hour == 3 && first_eight_minutes) {
        jobs.push_back(kVacuum);
    } else if (t.hour == 4) {
        if (first_eight_minutes) {
            jobs.insert(jobs.end(), {kPrefilter, kAgentRestart});
        }
        jobs.push_back(kIbeJobNote);
    } else if (t.hour == 22 && first_eight_minutes) {
        jobs.push_back(kPurgeScanner);
    } else if (t.hour == 23 && first_eight_minutes) {
        jobs.push_back(kPurgeFolder);
    }
    return jobs;
}

std::vector<ModelJob> model_slot_jobs(int slot, int hour) {
    std::vector<ModelJob> jobs;
    if (slot == 0 || slot == 3 || slot == 6 || slot == 9) {
        jobs.push_back({"/script/S99UPDATE start", How::kWaited, 545});
        jobs.push_back({"/script/S99DIGEST &", How::kBackground, 553});
        jobs.push_back({"/script/db_maintain.sh reindex &", How::kBackground, 561});
    }
    if (slot == 3) {
        jobs.push_back({"/script/S99REPORT -t start", How::kWaited, 570});
    }
    if (slot == 7) {
        jobs.push_back({"/script/S99REPORT -h start", How::kWaited, 580});
    }
    if (slot == 10) {
        jobs.push_back({"/script/S99REPORT -d start", How::kWaitedLogAfter, 590});
        if (hour == 12 || hour == 22) {
            jobs.push_back({"/script/purge_by_dbsize.sh &", How::kBackground, 596});
        }
    }
    jobs.push_back({"/script/S99REPORT -s start", How::kWaited, 606});
    return jobs;
}

// What one job shows: its debug message and its launch, in their order.
std::vector<std::string> model_events(const std::vector<ModelJob>& jobs) {
    std::vector<std::string> events;
    for (const ModelJob& job : jobs) {
        const std::string command =
            job.suffix == nullptr ? std::string(kRoot) : std::string(kRoot) + job.suffix;
        std::string message = job.message;
        const size_t at = message.find("%s");
        if (at != std::string::npos) {
            message.replace(at, 2, command);
        }
        const std::string log = "log 0 main " + std::to_string(job.call_site) + " " + message;
        switch (job.how) {
            case How::kBackground:
            case How::kWaited:
                events.insert(events.end(), {log, "shell " + command});
                break;
            case How::kWaitedLogAfter:
                events.insert(events.end(), {"shell " + command, log});
                break;
            case How::kShuffled:
                events.insert(events.end(),
                              {log, "shuffled " + std::string(job.task) + " " + command});
                break;
            case How::kLogOnly:
                events.push_back(log);
                break;
        }
    }
    return events;
}

// ---- Walking the recorded events along the model ------------------------

class Walk {
  public:
    explicit Walk(const std::vector<Event>& events) : events_(events) {}

    bool done() const { return at_ == events_.size(); }
    const Event& peek() const {
        FUZZ_CHECK(!done());
        return events_[at_];
    }
    const Event& take() {
        const Event& event = peek();
        ++at_;
        return event;
    }
    void expect(const std::vector<std::string>& texts) {
        for (const std::string& text : texts) {
            FUZZ_CHECK(take().text == text);
        }
    }

  private:
    const std::vector<Event>& events_;
    size_t at_ = 0;
};

// After a slot: rounds of a 5 s pause, a reading and a sleep to the boundary
// after it; more than one round only when the clock was stepped. The time of
// the last reading, or -1 when the clock could not be read (the run ended).
int64_t walk_pause_after_slot(Walk& walk) {
    int rounds = 0;
    bool stepped = false;
    int64_t read_at = -1;
    do {
        const Event& pause = walk.take();
        FUZZ_CHECK(pause.text == "sleep 5");
        const Event& reading = walk.take();
        if (reading.text == "read failed") {
            walk.expect({"log 0 main 620 Cannot get local time", "exit 255"});
            FUZZ_CHECK(walk.done());
            return -1;
        }
        FUZZ_CHECK(reading.text == "read");
        FUZZ_CHECK(reading.stepped || reading.clock == pause.clock + 5);
        stepped = stepped || reading.stepped;
        read_at = reading.clock;
        walk.expect({"sleep " + std::to_string(kSlotSeconds - read_at % kSlotSeconds)});
        ++rounds;
    } while (!walk.done() && walk.peek().text == "sleep 5");
    FUZZ_CHECK(rounds == 1 || stepped);
    return read_at;
}

// The five-minute period at which each slot began.
std::vector<int64_t> walk_slots(Walk& walk, int64_t first_start) {
    std::vector<int64_t> starts;
    int64_t start = first_start;
    for (;;) {
        const Event& first = walk.peek();
        FUZZ_CHECK(first.clock == start);
        const int slot = static_cast<int>(start % kHourSeconds / kSlotSeconds);
        const int hour = static_cast<int>(start % kDaySeconds / kHourSeconds);
        starts.push_back(start / kSlotSeconds);
        walk.expect(model_events(model_slot_jobs(slot, hour)));
        if (slot == kLastSlot) {
            FUZZ_CHECK(walk.done());
            return starts;
        }
        const int64_t read_at = walk_pause_after_slot(walk);
        if (read_at < 0) {
            return starts;
        }
        start = (read_at / kSlotSeconds + 1) * kSlotSeconds;
    }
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
    const int64_t start = 10 * kDaySeconds + time.hour * 3600 + time.min * 60 + time.sec;
    FakeClock clock(bytes, start);
    jobrunner::run_schedule(kRoot, settings, time, clock);

    Walk walk(clock.events);
    walk.expect(model_events(model_hour_jobs(time, settings)));
    // A run in the last minute of a slot waits for the next boundary.
    const bool waits = time.min % 5 == 4;
    if (waits) {
        walk.expect({"sleep " + std::to_string(60 - time.sec)});
    }
    if (time.min == 59) {
        FUZZ_CHECK(walk.done());
        return 0;
    }
    const std::vector<int64_t> starts = walk_slots(walk, start + (waits ? 60 - time.sec : 0));
    for (size_t i = 1; i < starts.size(); ++i) {
        FUZZ_CHECK(starts[i] > starts[i - 1]);
    }
    // Each disturbance may cost at most one more pass through the slots.
    FUZZ_CHECK(starts.size() <= 12u * (clock.disturbances + 1));
    FUZZ_CHECK(clock.sleeps <= 40 * (clock.disturbances + 1));
    return 0;
}
