// The report's sink in the program: each journal line through the system
// log's socket, each metrics text into the metrics folder's file. Both are
// for the record only: what cannot be written is lost, and the run goes on.
#include "system_report_sink.h"

#include <unistd.h>

#include <cstdlib>

#include "metrics_file.h"
#include "monotonic_clock.h"

namespace jobrunner {

SystemReportSink::SystemReportSink()
    : SystemReportSink(varo::kJournalSocketPath, getenv(VARO_METRICS_FOLDER_VARIABLE)) {}

SystemReportSink::SystemReportSink(const char* journal_path, const char* metrics_folder)
    : journal_(journal_path, kJournalIdent),
      metrics_folder_(metrics_folder != nullptr ? metrics_folder : "") {}

void SystemReportSink::journal(int priority, const std::string& text) {
    journal_.send_line(priority, text.c_str(), varo::journal_stamp_now(),
                       static_cast<long>(getpid()));
    // A run writes a few lines an hour: each connects anew, so the run holds
    // no descriptor of its own between them and the jobs it forks never see
    // one (a delayed task's launcher waits up to ten minutes before its exec).
    journal_.disconnect();
}

void SystemReportSink::metrics(const std::string& text) {
    if (metrics_folder_.empty())
        return;
    // For the record only: a write that fails leaves the old file, and the
    // run goes on.
    varo_metrics_file_write(metrics_folder_.c_str(), kMetricsFileName, text.data(), text.size(),
                            nullptr);
}

time_t SystemReportSink::wall_clock() {
    return time(nullptr);
}

long long SystemReportSink::steady_milliseconds() {
    return varo_monotonic_ms();
}

}  // namespace jobrunner
