// What the supervision loop did, as plain data: the actions of the pass under
// way, each with its reason and time, and the tally of every action before
// it. The decisions only record here; the operator's view is made from these
// records later, so no decision needs to know what the view shows.
#pragma once

#include <time.h>

#include <cstddef>

#include "formatted_line.h"

namespace watchdog {

enum class ActionKind : unsigned char {
    kStartedManager,  // found not running
    kSwitchedRcptCheckOff,
    kKilledEuqutil,
    kKilledDbMaintain,
    kRestartedHungProcesses,
    kRestartedManager,
};

enum class ActionReason : unsigned char {
    kNone,
    kAdmindbRecovered,
    kQuarantineFailing,
    kAdmindbRecoveredAndQuarantineFailing,
};

// "administration database recovered", ...; empty for kNone.
const char* reason_text(ActionReason reason);

// What the action was, as the journal and the operator's view name it:
// "killing euqutil (quarantine database failing)", ...
FormattedLine action_text(ActionKind kind, ActionReason reason);

struct ActionDone {
    ActionKind kind = ActionKind::kStartedManager;
    ActionReason reason = ActionReason::kNone;
    time_t at = 0;
};

// A pass does at most: one manager start, the recipient check's switch, two
// kills of euqutil and one of db_maintain, two restarts.
inline constexpr std::size_t kMaxActionsPerPass = 7;

struct PassRecord {
    ActionDone actions[kMaxActionsPerPass] = {};
    std::size_t count = 0;
};

// Kept while there is room; a pass never does more than the room holds.
void record_action(PassRecord& record, const ActionDone& action);

// Everything the loop did before, summed up as the operator's view needs it.
struct ActionTally {
    unsigned long manager_starts_not_running = 0;
    unsigned long manager_starts_restarted = 0;
    time_t last_manager_start = 0;  // 0: never started by the watchdog
    // Kills and restarts after an outage or a quarantine failure.
    unsigned long recovery_actions = 0;
    bool rcpt_check_off = false;  // the watchdog never switches it on again
    time_t rcpt_check_off_since = 0;
    bool any_action = false;
    ActionDone last_action;
};

void add_action(ActionTally& tally, const ActionDone& action);
// The tally with the record's actions added, in order.
ActionTally tally_with(const ActionTally& tally, const PassRecord& record);

}  // namespace watchdog
