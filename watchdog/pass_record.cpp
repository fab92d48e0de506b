// The loop's record of its actions, and how they add up.
#include "pass_record.h"

namespace watchdog {

// The texts are string literals, so the returned pointer stays valid and nobody frees it.
const char* reason_text(ActionReason reason) {
    switch (reason) {
        case ActionReason::kAdmindbRecovered:
            return "administration database recovered";
        case ActionReason::kQuarantineFailing:
            return "quarantine database failing";
        case ActionReason::kAdmindbRecoveredAndQuarantineFailing:
            return "administration database recovered, quarantine database failing";
        case ActionReason::kNone:
            break;
    }
    // Reached for kNone and for a value outside the enumeration, so the result is never null and
    // can go straight to a %s.
    return "";
}

// The first two kinds ignore the reason. The others put it in parentheses, so kNone there would
// leave them empty: "restarted manager ()".
FormattedLine action_text(ActionKind kind, ActionReason reason) {
    switch (kind) {
        case ActionKind::kStartedManager:
            return formatted("started manager (not running)");
        case ActionKind::kSwitchedRcptCheckOff:
            return formatted("switched the recipient check off");
        case ActionKind::kKilledEuqutil:
            return formatted("killing euqutil (%s)", reason_text(reason));
        case ActionKind::kKilledDbMaintain:
            return formatted("killing db_maintain (%s)", reason_text(reason));
        case ActionKind::kRestartedHungProcesses:
            return formatted("restarted hung processes (%s)", reason_text(reason));
        case ActionKind::kRestartedManager:
            return formatted("restarted manager (%s)", reason_text(reason));
    }
    return {};
}

// An action beyond the seventh is dropped without a sign, which keeps count a valid bound for the
// loop in tally_with.
void record_action(PassRecord& record, const ActionDone& action) {
    if (record.count < kMaxActionsPerPass)
        record.actions[record.count++] = action;
}

// A restart of the manager counts twice, as a start and as a recovery; a start of a manager found
// not running is no recovery. Killing euqutil and then restarting the manager adds 2 to
// recovery_actions and 1 to manager_starts_restarted.
void add_action(ActionTally& tally, const ActionDone& action) {
    switch (action.kind) {
        case ActionKind::kStartedManager:
            ++tally.manager_starts_not_running;
            tally.last_manager_start = action.at;
            break;
        case ActionKind::kSwitchedRcptCheckOff:
            tally.rcpt_check_off = true;
            tally.rcpt_check_off_since = action.at;
            break;
        case ActionKind::kRestartedManager:
            ++tally.manager_starts_restarted;
            tally.last_manager_start = action.at;
            ++tally.recovery_actions;
            break;
        case ActionKind::kKilledEuqutil:
        case ActionKind::kKilledDbMaintain:
        case ActionKind::kRestartedHungProcesses:
            ++tally.recovery_actions;
            break;
    }
    tally.any_action = true;
    // The latest call wins, whatever its time says, so actions must be added in the order they
    // were done.
    tally.last_action = action;
}

// Works on a copy, so the caller's tally stays as it was and a view made in mid-pass does not
// count the record's actions twice.
ActionTally tally_with(const ActionTally& tally, const PassRecord& record) {
    ActionTally sum = tally;
    for (std::size_t i = 0; i < record.count; ++i)
        add_action(sum, record.actions[i]);
    return sum;
}

}  // namespace watchdog
