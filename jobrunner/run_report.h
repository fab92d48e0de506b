// The operator's view of a job runner run: one small snapshot of what the run
// did, the texts made from it alone (the journal's lines and the metrics text
// for the node exporter's textfile collector), and the report that keeps the
// snapshot and hands the texts to a sink: the system log and the metrics file
// in the program (system_report_sink.h), a recorder in tests. The snapshot is fixed-size data, so a
// run's report never grows, whatever it starts.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

#include "run_outcome.h"
#include "run_settings.h"
#include "schedule.h"

namespace jobrunner {

// The series for the jobs whose script no table names.
inline constexpr char kOtherJobs[] = "other";

struct RunSnapshot {
    time_t started_at = 0;  // seconds since the epoch
    time_t ended_at = 0;
    RunEnd end = RunEnd::kUnderWay;
    int exit_status = 0;             // once ended
    long long duration_seconds = 0;  // once ended, from a clock that never jumps
    unsigned slots_worked = 0;
    unsigned long jobs_started = 0;   // delayed tasks among them
    unsigned long delayed_tasks = 0;  // handed to the delayed launcher
    OlderRun older_run;
    // Starts by script, each at its name's place in table_scripts().
    unsigned long script_starts[kMaxTableJobs] = {};
    unsigned long other_starts = 0;  // jobs whose script no table names
};

// ---- the decisions ----

// The name a job is counted under: its script's file name
// ("/script/db_maintain.sh analyze &" gives "db_maintain.sh"), the same for
// every installation root and a fixed set, as the schedule's tables are.
// Empty for a job that names no script.
std::string job_name(const Job& job);

// The scripts of the schedule's tables by job_name, each once, in the tables'
// order: the same few for the program's whole life, every one of them a
// series in every metrics text.
const std::vector<std::string>& table_scripts();

// One more start of `job` in the snapshot.
void count_job_start(RunSnapshot& snapshot, const Job& job);

// Whether the older run was sent SIGTERM by this run.
bool older_run_stopped(const OlderRun& older_run);

// The journal's lines. The start: "started, root ROOT, pid PID" (ROOT null:
// VARO_HOME not set).
std::string start_line(const char* root, long pid);
// What was done to an older run; empty when there was none (no pid file).
std::string older_run_line(const OlderRun& older_run);
// The run's sum at its end: "ended, REASON: N slots worked, N jobs started
// (N of them delayed), took N s, exit status N".
std::string summary_line(const RunSnapshot& snapshot);

// The snapshot in the Prometheus text exposition format, version 0.0.4.
// While the run is under way its end time and exit status are left out;
// every other series is there from the run's first text on.
std::string run_metrics_text(const RunSnapshot& snapshot);

// ---- the effects ----

// Where the report's texts go, and the clocks it reads.
class ReportSink {
  public:
    virtual ~ReportSink() = default;
    virtual void journal(int priority, const std::string& text) = 0;
    virtual void metrics(const std::string& text) = 0;
    // Seconds since the epoch.
    virtual time_t wall_clock() = 0;
    // Milliseconds of a clock that never jumps.
    virtual long long steady_milliseconds() = 0;
};

// Reports nothing: for a run without a report.
class SilentReportSink : public ReportSink {
  public:
    void journal(int, const std::string&) override {}
    void metrics(const std::string&) override {}
    time_t wall_clock() override { return 0; }
    long long steady_milliseconds() override { return 0; }
};

// The run's report: keeps the snapshot as the run goes and writes through
// the sink a journal line at the start, one for an older run found, one at
// the end, and the metrics when the hour's work begins, after each slot and
// at the end.
class RunReport {
  public:
    explicit RunReport(ReportSink& sink) : sink_(sink) {}

    void started(const char* root);
    void older_run_found(const OlderRun& older_run);
    void hour_begins();
    void slot_begins();
    void job_starts(const Job& job);
    void slot_ends();
    // Only the first end counts.
    void ended(RunEnd end, int exit_status);

    const RunSnapshot& snapshot() const { return snapshot_; }

  private:
    ReportSink& sink_;
    RunSnapshot snapshot_;
    long long started_ms_ = 0;
};

// The schedule's effects, passed on to `inner`, with its slots, its jobs and
// its end between slots (no local time) told to the report.
class ReportingScheduleEffects : public ScheduleEffects {
  public:
    ReportingScheduleEffects(ScheduleEffects& inner, RunReport& report)
        : inner_(inner), report_(report) {}

    void run_shell(const std::string& command) override { inner_.run_shell(command); }
    void launch_shuffled(const char* task_name, const std::string& command) override {
        inner_.launch_shuffled(task_name, command);
    }
    void sleep_seconds(unsigned seconds) override { inner_.sleep_seconds(seconds); }
    bool read_local_time(ClockReading& now) override { return inner_.read_local_time(now); }
    void log(LOG_LEVEL level, int call_site, const char* function,
             const std::string& text) override {
        inner_.log(level, call_site, function, text);
    }
    void exit_process(int status) override;
    void slot_begins(int slot) override;
    void job_starts(const Job& job) override;
    void slot_ends(int slot) override;

  private:
    ScheduleEffects& inner_;
    RunReport& report_;
};

// run_maintenance_schedule that tells the report what it does.
void run_reported_schedule(const std::string& root, const RunSettings& settings,
                           const RunTime& time, RunReport& report);

}  // namespace jobrunner
