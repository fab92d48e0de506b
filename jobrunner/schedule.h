// The maintenance schedule of one run: which jobs the time of the run gives,
// which jobs each five-minute slot gives, and the loop that launches them.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

#include "debug_log.h"
#include "run_settings.h"

namespace jobrunner {

enum class Launch {
    kShell,          // handed to the shell; waited for unless it ends in " &"
    kShellLogAfter,  // as kShell, but announced once the script has finished
    kShuffled,       // a ShuffleTask through /bin/bash with a random delay
    kLogOnly,        // nothing is launched, only the message is written
};

struct Job {
    const char* suffix;  // appended to the installation root; nullptr: none
    Launch launch;
    const char* task_name;  // kShuffled only
    const char* message;    // "%s" receives the whole command text
    int call_site;
};

constexpr int kLastSlot = 11;

// Room for the rows of both tables together; a table grown past it does not
// build, so whatever is sized by it holds every job the tables name.
constexpr std::size_t kMaxTableJobs = 32;

// The hour jobs of a run, in launch order.
std::vector<Job> hour_jobs(const RunTime& time, const RunSettings& settings);

// The jobs of `slot` (0..11) when the current hour is `hour`, in launch order.
std::vector<Job> slot_jobs(int slot, int hour);

// Every job of the tables, whatever its condition: the hour rows' in their
// order, then the slot rows'.
std::vector<Job> table_jobs();

struct SlotStep {
    int slot;
    bool sleeps;
    unsigned sleep_seconds;
};

// The first slot of the run, and the sleep up to it, from the run's minute
// and second. A slot above kLastSlot means there is none left this hour.
SlotStep first_slot(int minute, int second);

// The slot after the one just worked through, and the sleep up to its
// boundary, from the clock's minute and second.
SlotStep next_slot(int minute, int second);

// The message with its "%s" replaced by the command text.
std::string expand_message(const char* message, const std::string& command);

struct ClockReading {
    int hour;
    int min;
    int sec;
    long day = 0;  // the local date as a day number (local_day_number)
};

// Everything the schedule does to the world.
class ScheduleEffects {
  public:
    virtual ~ScheduleEffects() = default;
    virtual void run_shell(const std::string& command) = 0;
    virtual void launch_shuffled(const char* task_name, const std::string& command) = 0;
    virtual void sleep_seconds(unsigned seconds) = 0;
    virtual bool read_local_time(ClockReading& now) = 0;
    virtual void log(LOG_LEVEL level, int call_site, const char* function,
                     const std::string& text) = 0;
    // Never returns in the real program.
    virtual void exit_process(int status) = 0;
    // For the run's report, nothing by default: a slot's jobs are about to be
    // launched, a job (one that launches something) is about to start, and
    // a slot's jobs have all been launched (its waited-for ones have ended).
    virtual void slot_begins(int /*slot*/) {}
    virtual void job_starts(const Job& /*job*/) {}
    virtual void slot_ends(int /*slot*/) {}
};

class RealScheduleEffects : public ScheduleEffects {
  public:
    void run_shell(const std::string& command) override;
    void launch_shuffled(const char* task_name, const std::string& command) override;
    void sleep_seconds(unsigned seconds) override;
    bool read_local_time(ClockReading& now) override;
    void log(LOG_LEVEL level, int call_site, const char* function,
             const std::string& text) override;
    void exit_process(int status) override;
};

// Announces and launches `jobs` in order; `command` is the reused text buffer.
void launch_jobs(const std::string& root, const std::vector<Job>& jobs, std::string& command,
                 ScheduleEffects& effects);

// The whole schedule: hour jobs, then the remaining slots of the hour.
void run_schedule(const std::string& root, const RunSettings& settings, const RunTime& time,
                  ScheduleEffects& effects);

// The schedule over the real effects. Ends the process with status 255 when
// the local time cannot be had between slots.
void run_maintenance_schedule(const std::string& root, const RunSettings& settings,
                              const RunTime& time);

}  // namespace jobrunner
