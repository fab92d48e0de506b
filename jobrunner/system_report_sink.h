// Where the job runner's report goes in the program: the system log and the
// metrics file for the node exporter's textfile collector.
#pragma once

#include <time.h>

#include <string>

#include "journal_socket.h"
#include "run_report.h"

namespace jobrunner {

inline constexpr char kMetricsFileName[] = "varotasks.prom";
// The name the run's journal lines carry.
inline constexpr char kJournalIdent[] = "varotasks";

// The system log (varo::JournalSocket, lines under kJournalIdent) and the
// metrics file kMetricsFileName in the folder VARO_METRICS_DIR names (none
// when it is unset or missing; the folder is never created).
class SystemReportSink : public ReportSink {
  public:
    SystemReportSink();
    // `journal_path` must outlive the object; a null folder means none.
    SystemReportSink(const char* journal_path, const char* metrics_folder);

    void journal(int priority, const std::string& text) override;
    void metrics(const std::string& text) override;
    time_t wall_clock() override;
    long long steady_milliseconds() override;

  private:
    varo::JournalSocket journal_;
    std::string metrics_folder_;
};

}  // namespace jobrunner
