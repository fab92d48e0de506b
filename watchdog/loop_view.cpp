// The snapshot from the loop's state: copies and sums only, nothing decided.
#include "loop_view.h"

#include <cstring>

namespace watchdog {

static_assert(kQuarantineDbPort == kEuqDbPort, "the metrics name the port probed");

namespace {

// Found by the address as the view keeps it, cut to its room.
int counted_before(const QuarantineView& seen, const std::string& address) {
    char kept_form[kAddressTextSize];
    set_text(kept_form, address.c_str());
    for (std::size_t i = 0; i < seen.kept_count; ++i) {
        if (strcmp(kept_form, seen.kept[i].address) == 0)
            return seen.kept[i].failing_passes;
    }
    return 0;
}

void copy_actions(WatchdogSnapshot& snapshot, const ActionTally& done) {
    snapshot.manager_starts_not_running = done.manager_starts_not_running;
    snapshot.manager_starts_restarted = done.manager_starts_restarted;
    snapshot.last_manager_start = done.last_manager_start;
    snapshot.recovery_actions = done.recovery_actions;
    snapshot.rcpt_check_off = done.rcpt_check_off;
    snapshot.rcpt_check_off_since = done.rcpt_check_off_since;
    if (done.any_action) {
        set_last_action(snapshot, done.last_action.at,
                        action_text(done.last_action.kind, done.last_action.reason).text);
    }
}

}  // namespace

void remember_quarantine(QuarantineView& seen, const QuarantineCheck& check) {
    if (!check.complete)
        return;
    const QuarantineView before = seen;
    begin_quarantine_list(seen);
    for (const QuarantineProbe& db : check.databases) {
        add_quarantine_db(seen, db.address.c_str(),
                          db.failed ? counted_before(before, db.address) + 1 : 0);
    }
}

void apply_effect_counts(WatchdogSnapshot& snapshot, const EffectCounts& counts) {
    memcpy(snapshot.bound_overruns, counts.bound_overruns, sizeof snapshot.bound_overruns);
    snapshot.journal_lines_lost = counts.journal_lines_lost;
    snapshot.metrics_writes_skipped = counts.metrics_writes_skipped;
}

WatchdogSnapshot loop_snapshot(const LoopState& state, const WatchdogSettings* settings,
                               const EffectCounts& counts, time_t now) {
    WatchdogSnapshot snapshot;
    snapshot.shown_at = now;
    snapshot.passes = state.passes;
    snapshot.last_pass_end = state.last_pass_end;
    snapshot.manager_pid = state.manager_pid;
    if (settings != nullptr) {
        set_text(snapshot.admindb_address, settings->address);
        snapshot.admindb_port = settings->port;
    }
    snapshot.admindb_failing_passes = state.admindb_fail_count;
    snapshot.admindb_down = !state.admindb_up;
    snapshot.quarantine = state.quarantine;
    copy_actions(snapshot, tally_with(state.done, state.pass));
    apply_effect_counts(snapshot, counts);
    return snapshot;
}

}  // namespace watchdog
