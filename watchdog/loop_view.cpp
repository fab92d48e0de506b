// The snapshot from the loop's state: copies and sums only, nothing decided.
#include "loop_view.h"

#include <cstring>

namespace watchdog {
namespace {

int counted_before(const QuarantineSeen& seen, const std::string& address) {
    if (seen.counts_start_again)
        return 0;
    for (std::size_t i = 0; i < seen.kept; ++i) {
        if (address == seen.failing[i].address)
            return seen.failing[i].failing_passes;
    }
    return 0;
}

void add_failing(QuarantineSeen& seen, const char* address, int failing_passes) {
    if (seen.kept >= kMaxShownQuarantine) {
        ++seen.more;
        return;
    }
    FailingQuarantineDb& db = seen.failing[seen.kept++];
    set_text(db.address, address);
    db.failing_passes = failing_passes;
}

void copy_quarantine(WatchdogSnapshot& snapshot, const QuarantineSeen& seen) {
    begin_quarantine_list(snapshot, seen.listed);
    for (std::size_t i = 0; i < seen.kept; ++i)
        add_failing_quarantine(snapshot, seen.failing[i].address, seen.failing[i].failing_passes);
    snapshot.quarantine_failing_more += seen.more;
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

void remember_quarantine(QuarantineSeen& seen, const QuarantineCheck& check) {
    seen.listed = check.databases.size();
    if (!check.complete)
        return;
    const QuarantineSeen before = seen;
    seen.kept = 0;
    seen.more = 0;
    // At the limit the check starts every count again: those that reached
    // it are shown at the limit for this pass, the others not at all.
    seen.counts_start_again = !check.reached_limit.empty();
    if (seen.counts_start_again) {
        for (const std::string& address : check.reached_limit)
            add_failing(seen, address.c_str(), kEuqFailedProbesToFail);
        return;
    }
    for (const QuarantineProbe& db : check.databases) {
        if (db.failed)
            add_failing(seen, db.address.c_str(), counted_before(before, db.address) + 1);
    }
}

WatchdogSnapshot loop_snapshot(const LoopState& state, const WatchdogSettings* settings,
                               const EffectCounts& counts) {
    WatchdogSnapshot snapshot;
    snapshot.passes = state.passes;
    snapshot.last_pass_end = state.last_pass_end;
    snapshot.manager_pid = state.manager_pid;
    if (settings != nullptr) {
        set_text(snapshot.admindb_address, settings->address);
        snapshot.admindb_port = settings->port;
    }
    snapshot.admindb_failing_passes = state.admindb_fail_count;
    snapshot.admindb_down = !state.admindb_up;
    copy_quarantine(snapshot, state.quarantine);
    copy_actions(snapshot, tally_with(state.done, state.pass));
    memcpy(snapshot.bound_overruns, counts.bound_overruns, sizeof snapshot.bound_overruns);
    snapshot.journal_lines_lost = counts.journal_lines_lost;
    snapshot.metrics_writes_skipped = counts.metrics_writes_skipped;
    return snapshot;
}

}  // namespace watchdog
