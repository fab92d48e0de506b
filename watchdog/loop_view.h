// The operator's view of the supervision loop, made in one place from what
// the loop keeps (LoopState), the settings and the counts that only the
// effects know; the loop's decisions never touch it.
#pragma once

#include "db_check.h"
#include "loop_state.h"
#include "settings.h"
#include "status_view.h"

namespace watchdog {

// Kept by the launcher, the journal and the metrics file, not by the loop.
struct EffectCounts {
    unsigned long bound_overruns[kBoundOverrunSlots] = {};
    unsigned long journal_lines_lost = 0;
    unsigned long metrics_writes_skipped = 0;
};

// The findings of one quarantine check taken into what the loop has seen:
// the list as the check found it, each database's failing passes one more
// than before when its probe failed, 0 when it answered. A check that took
// no probes (its peer list overran, or a shutdown request came) leaves all
// as it was, as the check leaves its own counts.
void remember_quarantine(QuarantineView& seen, const QuarantineCheck& check);

// The snapshot of the loop as it stands at `now`: after its last pass, with
// the actions of the pass under way. `settings` is null before they are
// read. A running watchdog that waits for nothing.
// The counts only the effects keep (the launcher's overruns, the journal's
// lost lines, the metrics file's skipped writes) put into a view.
void apply_effect_counts(WatchdogSnapshot& snapshot, const EffectCounts& counts);

WatchdogSnapshot loop_snapshot(const LoopState& state, const WatchdogSettings* settings,
                               const EffectCounts& counts, time_t now);

}  // namespace watchdog
