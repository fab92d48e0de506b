// The metrics file's cadence; the file itself is replaced whole by the
// common writer, so that a scrape never sees half of it.
#include "metrics_sink.h"

#include <cstdlib>

extern "C" {
#include "metrics_file.h"
}

namespace watchdog {

bool metrics_due(bool written_before, bool changed, long long now_ms, long long last_write_ms) {
    return !written_before || changed || now_ms - last_write_ms >= kMetricsRefreshSeconds * 1000;
}

MetricsSink::MetricsSink() : MetricsSink(getenv(VARO_METRICS_FOLDER_VARIABLE)) {}

void MetricsSink::pass_ended(WatchdogSnapshot& snapshot, bool changed, long long now_ms) {
    if (folder_.empty() || !metrics_due(written_, changed, now_ms, last_write_ms_))
        return;
    written_ = true;
    last_write_ms_ = now_ms;
    snapshot.metrics_writes_skipped = skipped_;
    const std::string text = metrics_text(snapshot);
    int error = 0;
    if (varo_metrics_file_write(folder_.c_str(), kMetricsFileName, text.data(), text.size(),
                                &error) == VARO_METRICS_SKIPPED)
        ++skipped_;
}

}  // namespace watchdog
