// The bound table of the supervision loop's shell commands and of the
// peer-list query.
#include "launch_bounds.h"

namespace watchdog {
namespace {

constexpr CommandRow kCommandRows[] = {
    {Command::kDisableRcptCheck, kDisableRcptCheckCommand, kDisableRcptCheckCommand,
     kRcptCheckCommandWaitLimitSeconds, AtBound::kLeaveRunning, kMaxAbandonedCopiesPerScript},
    {Command::kKillEuqutil, kKillEuqutilCommand, kKillEuqutilCommand, kKillCommandWaitLimitSeconds,
     AtBound::kEndGroup, kMaxAbandonedCopiesPerScript},
    {Command::kKillDbMaintain, kKillDbMaintainCommand, kKillDbMaintainCommand,
     kKillCommandWaitLimitSeconds, AtBound::kEndGroup, kMaxAbandonedCopiesPerScript},
    {Command::kPeerList, kPeerListLabel, nullptr, kPeerListWaitLimitSeconds, AtBound::kEndGroup,
     kMaxAbandonedCopiesPerScript},
};

constexpr bool each_command_has_one_row() {
    for (int command = 0; command < static_cast<int>(Command::kCount); ++command) {
        int rows = 0;
        for (const CommandRow& row : kCommandRows)
            rows += static_cast<int>(row.command) == command ? 1 : 0;
        if (rows != 1)
            return false;
    }
    return true;
}
static_assert(each_command_has_one_row(), "one row for every command");

}  // namespace

// Found by its name, wherever it stands in the table.
const CommandRow& command_row(Command command) {
    for (const CommandRow& row : kCommandRows) {
        if (row.command == command)
            return row;
    }
    return kCommandRows[0];  // not reached: every command has its row
}

}  // namespace watchdog
