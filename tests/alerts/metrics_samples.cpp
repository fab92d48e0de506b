// Writes what both programs' metrics texts look like in a busy moment into
// the folder it is given, one file per text, for a scraper's own checks
// (promtool check metrics): the texts come from the programs' own code, so
// every family and help text that ships is checked.
//
//   metrics_samples FOLDER
#include <stdio.h>

#include <string>

#include "run_report.h"
#include "schedule.h"
#include "status_view.h"

namespace {

// 2024-03-09 04:00:00 UTC.
constexpr time_t kRunStart = 1709956800;

// A manager started again after an outage; two quarantine databases listed,
// one of them failing, the recipient check switched off, a control script
// that overran its bound and another one waited for.
watchdog::WatchdogSnapshot busy_watchdog() {
    watchdog::WatchdogSnapshot snapshot;
    snapshot.passes = 42;
    snapshot.last_pass_end = kRunStart + 550;
    snapshot.manager_pid = 812;
    snapshot.manager_starts_not_running = 1;
    snapshot.manager_starts_restarted = 2;
    snapshot.last_manager_start = kRunStart + 245;
    watchdog::set_text(snapshot.admindb_address, "10.0.0.5");
    snapshot.admindb_port = 5432;
    watchdog::begin_quarantine_list(snapshot.quarantine);
    watchdog::add_quarantine_db(snapshot.quarantine, "10.0.0.8", 0);
    watchdog::add_quarantine_db(snapshot.quarantine, "10.0.0.9", 4);
    snapshot.shown_at = kRunStart + 560;
    snapshot.waiting_slot = static_cast<int>(watchdog::kRcVaroSlot);
    snapshot.waiting_since = kRunStart + 548;
    snapshot.rcpt_check_off = true;
    snapshot.rcpt_check_off_since = kRunStart + 100;
    watchdog::set_last_action(snapshot, kRunStart + 245, "restarted manager");
    snapshot.recovery_actions = 5;
    snapshot.bound_overruns[watchdog::kManagerScriptSlot] = 1;
    snapshot.journal_lines_lost = 3;
    snapshot.metrics_writes_skipped = 7;
    return snapshot;
}

// The 04:00 run of the real schedule, every slot worked; `done`: ended too.
jobrunner::RunSnapshot run_at_four(bool done) {
    jobrunner::RunSnapshot snapshot;
    snapshot.started_at = kRunStart;
    snapshot.older_run = {jobrunner::OldRunResult::kSignalled, 4242};
    jobrunner::RunTime time;
    time.hour = 4;
    std::vector<jobrunner::Job> jobs = jobrunner::hour_jobs(time, jobrunner::RunSettings());
    for (int slot = 0; slot <= jobrunner::kLastSlot; ++slot) {
        for (const jobrunner::Job& job : jobrunner::slot_jobs(slot, time.hour))
            jobs.push_back(job);
        snapshot.slots_worked++;
    }
    for (const jobrunner::Job& job : jobs) {
        if (job.launch != jobrunner::Launch::kLogOnly)
            jobrunner::count_job_start(snapshot, job);
    }
    if (done) {
        snapshot.end = jobrunner::RunEnd::kHourDone;
        snapshot.ended_at = kRunStart + 3590;
        snapshot.duration_seconds = 3590;
    }
    return snapshot;
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        perror(path.c_str());
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: metrics_samples FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const bool written =
        write_text(folder + "/varomgrmon.prom", watchdog::metrics_text(busy_watchdog())) &&
        write_text(folder + "/varotasks-under-way.prom",
                   jobrunner::run_metrics_text(run_at_four(false))) &&
        write_text(folder + "/varotasks.prom", jobrunner::run_metrics_text(run_at_four(true)));
    return written ? 0 : 1;
}
