// The run's report: the snapshot, its texts and the sink they go to. Nothing
// here decides what the run does; a report that cannot be written (no
// logger, a full disk) is lost, and the run goes on as it would without one.
#include "run_report.h"

#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "metrics_text.h"

namespace jobrunner {

namespace {

using varo::append_metric;
using varo::append_metric_family;
using varo::TextBuilder;

// Room for a journal line: it is cut there, as the system log's datagram
// would cut it anyway.
constexpr std::size_t kJournalLineRoom = 1024;

// The line made so far, cut to the journal's room.
std::string journal_text(TextBuilder& line) {
    std::string& text = line.text();
    if (text.size() >= kJournalLineRoom)
        text.resize(kJournalLineRoom - 1);
    return std::move(text);
}

const char* plural(unsigned long count, const char* one, const char* many) {
    return count == 1 ? one : many;
}

const char* end_reason(RunEnd end) {
    switch (end) {
        case RunEnd::kUnderWay:
            return "under way";
        case RunEnd::kHourDone:
            return "hour done";
        case RunEnd::kNoRoot:
            return "VARO_HOME not set";
        case RunEnd::kOlderRunNotStopped:
            return "older run not stopped";
        case RunEnd::kPidFileNotWritten:
            return "pid file not written";
        case RunEnd::kNoLocalTime:
            return "no local time";
    }
    return "unknown";
}

// ---- metrics ----

// Room for the metrics text with every script of the tables.
constexpr std::size_t kMetricsRoom = 4096;

// Starts by script: one family, a sample for each script.
constexpr char kJobsStartedMetric[] = "varotasks_last_run_jobs_started";

void script_sample(TextBuilder& out, const std::string& script, unsigned long started) {
    out.append(kJobsStartedMetric);
    out.append("{script=\"");
    out.append_label_value(script.c_str(), script.size());
    out.appendf("\"} %lu\n", started);
}

// Every script of the tables, started or not, so that no series comes and
// goes with the hours' different jobs.
void script_metrics(TextBuilder& out, const RunSnapshot& snapshot) {
    append_metric_family(out, kJobsStartedMetric, "gauge",
                         "Jobs the last run started, by script file name, delayed tasks among "
                         "them; every script of the schedule is listed, other counts the rest.");
    const std::vector<std::string>& scripts = table_scripts();
    for (std::size_t i = 0; i < scripts.size(); ++i)
        script_sample(out, scripts[i], snapshot.script_starts[i]);
    script_sample(out, kOtherJobs, snapshot.other_starts);
}

// Where `name` is in table_scripts(), or kMaxTableJobs when no table names it.
std::size_t table_script_index(const std::string& name) {
    const std::vector<std::string>& scripts = table_scripts();
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        if (scripts[i] == name)
            return i;
    }
    return kMaxTableJobs;
}

}  // namespace

std::string job_name(const Job& job) {
    if (job.suffix == nullptr)
        return "";
    const std::size_t path_end = strcspn(job.suffix, " ");
    std::size_t name_start = path_end;
    while (name_start > 0 && job.suffix[name_start - 1] != '/')
        --name_start;
    return std::string(job.suffix + name_start, path_end - name_start);
}

const std::vector<std::string>& table_scripts() {
    static const std::vector<std::string> scripts = [] {
        std::vector<std::string> names;
        for (const Job& job : table_jobs()) {
            const std::string name = job_name(job);
            if (!name.empty() && name != kOtherJobs &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
        return names;
    }();
    return scripts;
}

void count_job_start(RunSnapshot& snapshot, const Job& job) {
    ++snapshot.jobs_started;
    if (job.launch == Launch::kShuffled)
        ++snapshot.delayed_tasks;
    const std::size_t at = table_script_index(job_name(job));
    if (at < kMaxTableJobs)
        ++snapshot.script_starts[at];
    else
        ++snapshot.other_starts;
}

bool older_run_stopped(const OlderRun& older_run) {
    return older_run.result == OldRunResult::kSignalled;
}

std::string start_line(const char* root, long pid) {
    TextBuilder line(kJournalLineRoom);
    if (root == nullptr)
        line.appendf("started, VARO_HOME not set, pid %ld", pid);
    else
        line.appendf("started, root %s, pid %ld", root, pid);
    return journal_text(line);
}

std::string older_run_line(const OlderRun& older_run) {
    const char* what = nullptr;
    switch (older_run.result) {
        case OldRunResult::kNoPidFile:
            return "";
        case OldRunResult::kStale:
            return "older run already gone (its pid file names no process)";
        case OldRunResult::kStopped:
            what = "already gone";
            break;
        case OldRunResult::kSignalled:
            what = "still going: sent SIGTERM";
            break;
        case OldRunResult::kEndedMeanwhile:
            what = "still going: gone before SIGTERM reached it";
            break;
        case OldRunResult::kCannotKill:
            what = "still going: SIGTERM could not be sent, this run ends";
            break;
    }
    TextBuilder line(kJournalLineRoom);
    if (what != nullptr)
        line.appendf("older run (pid %ld) %s", static_cast<long>(older_run.pid), what);
    return journal_text(line);
}

std::string summary_line(const RunSnapshot& snapshot) {
    TextBuilder line(kJournalLineRoom);
    line.appendf("ended, %s: %u %s worked, %lu %s started (", end_reason(snapshot.end),
                 snapshot.slots_worked, plural(snapshot.slots_worked, "slot", "slots"),
                 snapshot.jobs_started, plural(snapshot.jobs_started, "job", "jobs"));
    if (snapshot.delayed_tasks == 0)
        line.append("none delayed");
    else
        line.appendf("%lu of them delayed", snapshot.delayed_tasks);
    line.appendf("), took %lld s, exit status %d", snapshot.duration_seconds, snapshot.exit_status);
    return journal_text(line);
}

std::string run_metrics_text(const RunSnapshot& snapshot) {
    const bool ended = snapshot.end != RunEnd::kUnderWay;
    TextBuilder out(kMetricsRoom);
    append_metric(out, "varotasks_last_run_start_timestamp_seconds", "gauge",
                  "When the last run started, in seconds since the epoch.",
                  static_cast<long long>(snapshot.started_at));
    if (ended) {
        append_metric(out, "varotasks_last_run_end_timestamp_seconds", "gauge",
                      "When the last run ended, in seconds since the epoch; absent while it runs.",
                      static_cast<long long>(snapshot.ended_at));
        append_metric(out, "varotasks_last_run_exit_status", "gauge",
                      "The last run's exit status; absent while it runs.", snapshot.exit_status);
    }
    append_metric(out, "varotasks_run_under_way", "gauge",
                  "1 while a run works through its hour, 0 once it has ended.", ended ? 0 : 1);
    append_metric(out, "varotasks_last_run_slots_worked", "gauge",
                  "Five-minute slots the last run has worked through so far.",
                  snapshot.slots_worked);
    script_metrics(out, snapshot);
    append_metric(out, "varotasks_delayed_tasks_launched", "gauge",
                  "Tasks the last run handed to the delayed launcher (each starts after a random "
                  "delay, unless a recent run of it is still active).",
                  static_cast<long long>(snapshot.delayed_tasks));
    append_metric(out, "varotasks_older_run_stopped", "gauge",
                  "Whether the last run found an older run still going and sent it SIGTERM (1) or "
                  "not (0).",
                  older_run_stopped(snapshot.older_run) ? 1 : 0);
    return std::move(out.text());
}

// ---- the report ----

void RunReport::started(const char* root) {
    snapshot_.started_at = sink_.wall_clock();
    started_ms_ = sink_.steady_milliseconds();
    sink_.journal(LOG_NOTICE, start_line(root, static_cast<long>(getpid())));
}

void RunReport::older_run_found(const OlderRun& older_run) {
    snapshot_.older_run = older_run;
    const std::string line = older_run_line(older_run);
    if (!line.empty())
        sink_.journal(LOG_WARNING, line);
}

void RunReport::hour_begins() {
    sink_.metrics(run_metrics_text(snapshot_));
}

void RunReport::slot_begins() {
    ++snapshot_.slots_worked;
}

void RunReport::job_starts(const Job& job) {
    count_job_start(snapshot_, job);
}

void RunReport::slot_ends() {
    sink_.metrics(run_metrics_text(snapshot_));
}

void RunReport::ended(RunEnd end, int exit_status) {
    if (snapshot_.end != RunEnd::kUnderWay || end == RunEnd::kUnderWay)
        return;
    snapshot_.end = end;
    snapshot_.exit_status = exit_status;
    snapshot_.ended_at = sink_.wall_clock();
    const long long elapsed_ms = sink_.steady_milliseconds() - started_ms_;
    snapshot_.duration_seconds = elapsed_ms > 0 ? elapsed_ms / 1000 : 0;
    sink_.journal(LOG_NOTICE, summary_line(snapshot_));
    sink_.metrics(run_metrics_text(snapshot_));
}

// ---- the schedule's side ----

void ReportingScheduleEffects::exit_process(int status) {
    // The schedule ends the process only when the clock cannot be read
    // between slots; the report's end comes first, as exit does not return.
    report_.ended(RunEnd::kNoLocalTime, status);
    inner_.exit_process(status);
}

void ReportingScheduleEffects::slot_begins(int slot) {
    report_.slot_begins();
    inner_.slot_begins(slot);
}

void ReportingScheduleEffects::job_starts(const Job& job) {
    report_.job_starts(job);
    inner_.job_starts(job);
}

void ReportingScheduleEffects::slot_ends(int slot) {
    report_.slot_ends();
    inner_.slot_ends(slot);
}

void run_reported_schedule(const std::string& root, const RunSettings& settings,
                           const RunTime& time, RunReport& report) {
    RealScheduleEffects real;
    ReportingScheduleEffects effects(real, report);
    run_schedule(root, settings, time, effects);
}

}  // namespace jobrunner
