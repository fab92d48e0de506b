// The maintenance schedule: the hour jobs chosen once from the time of the
// run, then one pass over the hour's remaining five-minute slots. The choices
// are tables of rows; the effects go through ScheduleEffects so the loop can be
// driven by a recording clock in tests.
#include "schedule.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <iterator>

#include "install_root.h"
#include "local_day.h"
#include "local_time.h"
#include "shuffle_task.h"

namespace jobrunner {

namespace {

constexpr char kExecute[] = "execute command: %s";
constexpr char kFunctionName[] = "main";
constexpr int kShuffleDelayMinutes = 10;
constexpr int kSlotMinutes = 5;
constexpr int kSlotCount = 12;
constexpr unsigned kPauseAfterSlot = 5;
constexpr int kNoLocalTimeCallSite = 620;
constexpr int kNoLocalTimeStatus = 255;

// Jobs with a minute window run only for a run started in the first eight
// minutes of the hour, so an hourly start runs them once.
bool early(const RunTime& t) {
    return t.min <= 7;
}

struct HourRow {
    bool (*applies)(const RunTime&, const RunSettings&);
    Job job;
};

using T = const RunTime&;
using S = const RunSettings&;

const HourRow kHourRows[] = {
    {[](T t, S) { return t.mday % 3 == 0 && t.hour == 0; },
     {"/script/purge_log.sh &", Launch::kShell, nullptr, kExecute, 349}},
    {[](T t, S s) {
         return s.bif_feedback_enable && t.wday == s.bif_feedback_wday &&
                t.hour == s.bif_feedback_hour && early(t);
     },
     {"/script/bif_connect_feedback.sh", Launch::kShuffled, "BIFConnectFeedback", kExecute, 360}},
    {[](T t, S) { return t.hour == 0; },
     {"/script/ibe_job_getter_script.sh &", Launch::kShell, nullptr, kExecute, 370}},
    {[](T t, S) { return t.hour == 3; },
     {"/script/ibe_job_doer_script.sh &", Launch::kShell, nullptr, kExecute, 379}},
    {[](T t, S s) { return t.hour == s.mgr_restart_hour && early(t); },
     {"/script/S99MANAGER restart &", Launch::kShell, nullptr, kExecute, 390}},
    // From here on, one choice by the hour of the run.
    {[](T t, S) { return t.hour == 0; },
     {"/script/purge_pp.sh &", Launch::kShell, nullptr, kExecute, 401}},
    {[](T t, S) { return t.hour == 0; },
     {"/script/release_java.sh &", Launch::kShell, nullptr, kExecute, 408}},
    {[](T t, S) { return t.hour == 1; },
     {"/script/S99CLEANEUQ &", Launch::kShell, nullptr, kExecute, 420}},
    {[](T t, S) { return t.hour == 2; },
     {"/script/S99CLEANEXPIRE &", Launch::kShell, nullptr, kExecute, 430}},
    {[](T t, S) { return t.hour == 2 && early(t); },
     {"/script/db_maintain.sh analyze &", Launch::kShell, nullptr, kExecute, 440}},
    {[](T t, S) { return t.hour == 3 && early(t); },
     {"/script/db_maintain.sh vacuum &", Launch::kShell, nullptr, kExecute, 454}},
    {[](T t, S) { return t.hour == 4 && early(t); },
     {"/script/check_prefilter_PR.sh", Launch::kShuffled, "CheckPreFilterAC", kExecute, 467}},
    {[](T t, S) { return t.hour == 4 && early(t); },
     {"/script/S99TARNAGENT restart &", Launch::kShell, nullptr, "restart TarnAgent command: %s",
      488}},
    {[](T t, S) { return t.hour == 4; },
     {nullptr, Launch::kLogOnly, nullptr, "Time to perform IBE Job", 496}},
    {[](T t, S) { return t.hour == 22 && early(t); },
     {"/script/purge_scanner_info.sh &", Launch::kShell, nullptr, kExecute, 508}},
    // The download and mail folders are always those of the default root.
    {[](T t, S) { return t.hour == 23 && early(t); },
     {"/script/purge_folder.sh " VARO_DEFAULT_ROOT "/UI/adminUI/ROOT/download/ " VARO_DEFAULT_ROOT
      "/UI/adminUI/ROOT/Email/ &",
      Launch::kShell, nullptr, kExecute, 520}},
};

struct SlotRow {
    bool (*applies)(int slot, int hour);
    Job job;
};

bool every_third(int slot) {
    return slot % 3 == 0;
}

const SlotRow kSlotRows[] = {
    {[](int slot, int) { return every_third(slot); },
     {"/script/S99UPDATE start", Launch::kShell, nullptr, kExecute, 545}},
    {[](int slot, int) { return every_third(slot); },
     {"/script/S99DIGEST &", Launch::kShell, nullptr, kExecute, 553}},
    {[](int slot, int) { return every_third(slot); },
     {"/script/db_maintain.sh reindex &", Launch::kShell, nullptr, kExecute, 561}},
    {[](int slot, int) { return slot == 3; },
     {"/script/S99REPORT -t start", Launch::kShell, nullptr, kExecute, 570}},
    {[](int slot, int) { return slot == 7; },
     {"/script/S99REPORT -h start", Launch::kShell, nullptr, kExecute, 580}},
    {[](int slot, int) { return slot == 10; },
     {"/script/S99REPORT -d start", Launch::kShellLogAfter, nullptr, kExecute, 590}},
    {[](int slot, int hour) { return slot == 10 && (hour == 12 || hour == 22); },
     {"/script/purge_by_dbsize.sh &", Launch::kShell, nullptr, kExecute, 596}},
    {[](int, int) { return true; },
     {"/script/S99REPORT -s start", Launch::kShell, nullptr, kExecute, 606}},
};

void launch_job(const std::string& root, const Job& job, std::string& command,
                ScheduleEffects& effects) {
    if (job.launch != Launch::kLogOnly) {
        effects.job_starts(job);
    }
    command.assign(root);
    if (job.suffix != nullptr) {
        command.append(job.suffix);
    }
    const std::string text = expand_message(job.message, command);
    switch (job.launch) {
        case Launch::kShell:
            effects.log(LOG_LEVEL_INFO, job.call_site, kFunctionName, text);
            effects.run_shell(command);
            break;
        case Launch::kShellLogAfter:
            effects.run_shell(command);
            effects.log(LOG_LEVEL_INFO, job.call_site, kFunctionName, text);
            break;
        case Launch::kShuffled:
            effects.log(LOG_LEVEL_INFO, job.call_site, kFunctionName, text);
            effects.launch_shuffled(job.task_name, command);
            break;
        case Launch::kLogOnly:
            effects.log(LOG_LEVEL_INFO, job.call_site, kFunctionName, text);
            break;
    }
}

// The five-minute periods of the calendar, counted on from the given day's
// midnight: readings of different days keep their order.
long period_of(long day, int hour, int slot) {
    return (day * 24 + hour) * kSlotCount + slot;
}

// The period whose boundary next_slot sleeps up to from this reading.
long next_boundary_period(const ClockReading& now) {
    return period_of(now.day, now.hour, now.min / kSlotMinutes + 1);
}

// True when that boundary is the period just worked through or lies within
// the hour before it: the clock was set back, and the slot would run again.
// Every set-back of up to an hour is held (its reading lies at most an hour
// before the slot worked through, so its boundary at most eleven periods),
// and no hold lasts longer than an hour; a clock set back further is taken
// as it reads, by the same rule as a clock that moved on.
bool clock_set_back(long worked_period, long next_period) {
    const long behind = worked_period - next_period;
    return behind >= 0 && behind < kSlotCount;
}

}  // namespace

std::vector<Job> hour_jobs(const RunTime& time, const RunSettings& settings) {
    std::vector<Job> jobs;
    for (const HourRow& row : kHourRows) {
        if (row.applies(time, settings)) {
            jobs.push_back(row.job);
        }
    }
    return jobs;
}

std::vector<Job> slot_jobs(int slot, int hour) {
    std::vector<Job> jobs;
    for (const SlotRow& row : kSlotRows) {
        if (row.applies(slot, hour)) {
            jobs.push_back(row.job);
        }
    }
    return jobs;
}

std::vector<Job> table_jobs() {
    static_assert(std::size(kHourRows) + std::size(kSlotRows) <= kMaxTableJobs,
                  "the tables have outgrown kMaxTableJobs");
    std::vector<Job> jobs;
    for (const HourRow& row : kHourRows) {
        jobs.push_back(row.job);
    }
    for (const SlotRow& row : kSlotRows) {
        jobs.push_back(row.job);
    }
    return jobs;
}

SlotStep first_slot(int minute, int second) {
    // A run in the last minute of a slot waits for the next boundary rather
    // than working through a slot that is nearly over.
    if (minute % kSlotMinutes == kSlotMinutes - 1) {
        return {minute / kSlotMinutes + 1, true, static_cast<unsigned>(60 - second)};
    }
    return {minute / kSlotMinutes, false, 0};
}

SlotStep next_slot(int minute, int second) {
    int seconds = (kSlotMinutes - minute % kSlotMinutes) * 60 - second;
    return {(minute / kSlotMinutes + 1) % kSlotCount, true, static_cast<unsigned>(seconds)};
}

std::string expand_message(const char* message, const std::string& command) {
    std::string text(message);
    std::string::size_type at = text.find("%s");
    if (at != std::string::npos) {
        text.replace(at, 2, command);
    }
    return text;
}

void launch_jobs(const std::string& root, const std::vector<Job>& jobs, std::string& command,
                 ScheduleEffects& effects) {
    for (const Job& job : jobs) {
        launch_job(root, job, command, effects);
    }
}

void run_schedule(const std::string& root, const RunSettings& settings, const RunTime& time,
                  ScheduleEffects& effects) {
    std::string command;
    launch_jobs(root, hour_jobs(time, settings), command, effects);
    SlotStep step = first_slot(time.min, time.sec);
    if (step.sleeps) {
        effects.sleep_seconds(step.sleep_seconds);
    }
    int hour = time.hour;
    long period = period_of(time.day, time.hour, step.slot);
    // The next slot follows from the clock, so slots overrun by waited-for
    // jobs are skipped; only slot 11 ends the schedule.
    for (int slot = step.slot; slot <= kLastSlot; slot = step.slot) {
        effects.slot_begins(slot);
        launch_jobs(root, slot_jobs(slot, hour), command, effects);
        effects.slot_ends(slot);
        if (slot == kLastSlot) {
            return;
        }
        // A clock set back (by hand or by a time daemon's step) would bring a
        // slot that was just worked through round again; its jobs then wait
        // for a later boundary, one sleep of at most 300 s at a time.
        const long worked_period = period;
        do {
            effects.sleep_seconds(kPauseAfterSlot);
            ClockReading now;
            if (!effects.read_local_time(now)) {
                effects.log(LOG_LEVEL_INFO, kNoLocalTimeCallSite, kFunctionName,
                            "Cannot get local time");
                effects.exit_process(kNoLocalTimeStatus);
                return;
            }
            hour = now.hour;
            step = next_slot(now.min, now.sec);
            period = next_boundary_period(now);
            effects.sleep_seconds(step.sleep_seconds);
        } while (clock_set_back(worked_period, period));
    }
}

void RealScheduleEffects::run_shell(const std::string& command) {
    // The scripts report their own failures; the schedule goes on regardless.
    [[maybe_unused]] const int status = system(command.c_str());
}

void RealScheduleEffects::launch_shuffled(const char* task_name, const std::string& command) {
    ShuffleTask task(task_name, kShuffleDelayMinutes, false, nullptr, nullptr);
    task.start("/bin/bash", "bash", command.c_str(), static_cast<char*>(nullptr));
}

void RealScheduleEffects::sleep_seconds(unsigned seconds) {
    // An interrupted sleep is not resumed for its remainder: after a slot the
    // boundary is worked out from the clock again anyway.
    sleep(seconds);
}

bool RealScheduleEffects::read_local_time(ClockReading& now) {
    struct tm local;
    if (!varo_local_time(&local)) {
        return false;
    }
    now = {local.tm_hour, local.tm_min, local.tm_sec, local_day_number(local)};
    return true;
}

void RealScheduleEffects::log(LOG_LEVEL level, int call_site, const char* function,
                              const std::string& text) {
    DebugLogDescription(level, call_site, function, "%s", text.c_str());
}

void RealScheduleEffects::exit_process(int status) {
    exit(status);
}

void run_maintenance_schedule(const std::string& root, const RunSettings& settings,
                              const RunTime& time) {
    RealScheduleEffects effects;
    run_schedule(root, settings, time, effects);
}

}  // namespace jobrunner
