// The bound table of the supervision loop's shell commands and of the
// peer-list query.
#include "launch_bounds.h"

namespace watchdog {
namespace {

// In the order of Command; each row's place is its name.
const CommandRow kCommandRows[] = {
    {kDisableRcptCheckCommand, kRcptCheckCommandWaitLimitSeconds, AtBound::kLeaveRunning,
     kMaxAbandonedCopiesPerScript},
    {kKillEuqutilCommand, kKillCommandWaitLimitSeconds, AtBound::kEndGroup,
     kMaxAbandonedCopiesPerScript},
    {kKillDbMaintainCommand, kKillCommandWaitLimitSeconds, AtBound::kEndGroup,
     kMaxAbandonedCopiesPerScript},
    {kPeerListLabel, kPeerListWaitLimitSeconds, AtBound::kEndGroup, kMaxAbandonedCopiesPerScript},
};
static_assert(sizeof kCommandRows / sizeof kCommandRows[0] == static_cast<int>(Command::kCount),
              "one row for every command");

}  // namespace

const CommandRow& command_row(Command command) {
    return kCommandRows[static_cast<int>(command)];
}

}  // namespace watchdog
