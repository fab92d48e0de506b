// The watchdog's metrics file for the node exporter's textfile collector, in
// the folder that VARO_METRICS_DIR names: written at the end of the first
// pass, at the end of every pass that changed what it shows, and otherwise
// at most once every kMetricsRefreshSeconds, so that an idle watchdog costs
// the disk two small writes a minute.
#pragma once

#include <string>

#include "status_view.h"

namespace watchdog {

inline constexpr char kMetricsFileName[] = "varomgrmon.prom";
inline constexpr long long kMetricsRefreshSeconds = 30;

// Whether the file is due: never written yet, a changed pass, or the
// refresh time passed since the last write (times in milliseconds of a
// clock that never jumps).
bool metrics_due(bool written_before, bool changed, long long now_ms, long long last_write_ms);

class MetricsSink {
  public:
    // The folder as the environment names it; none when it is unset.
    MetricsSink();
    explicit MetricsSink(const char* folder) : folder_(folder != nullptr ? folder : "") {}

    // At the end of a pass: writes the snapshot's metrics when due. A write
    // that fails (a full disk, a read-only folder) is skipped and counted.
    void pass_ended(WatchdogSnapshot& snapshot, bool changed, long long now_ms);
    // During a long wait: written when the refresh time has passed since
    // the last write, or when there has been none.
    void refresh(WatchdogSnapshot& snapshot, long long now_ms) {
        pass_ended(snapshot, false, now_ms);
    }
    // The last one, at a clean shutdown: always written.
    void final_write(WatchdogSnapshot& snapshot, long long now_ms) {
        pass_ended(snapshot, true, now_ms);
    }
    unsigned long skipped_writes() const { return skipped_; }

  private:
    std::string folder_;
    bool written_ = false;
    long long last_write_ms_ = 0;
    unsigned long skipped_ = 0;
};

}  // namespace watchdog
