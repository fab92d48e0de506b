// What the supervision loop keeps between passes: the administration
// database's count and state that its decisions read, and what it saw and
// did, from which the operator's view is made (loop_view.h).
#pragma once

#include <time.h>

#include <cstddef>

#include "pass_record.h"
#include "status_view.h"

namespace watchdog {

struct LoopState {
    LoopState() = default;
    LoopState(int fail_count, bool up) : admindb_fail_count(fail_count), admindb_up(up) {}

    int admindb_fail_count = 0;
    bool admindb_up = true;

    // Neither read by a decision: what the loop saw and did.
    unsigned long passes = 0;  // begun, the one under way among them
    time_t last_pass_end = 0;  // 0: no pass has ended yet
    int manager_pid = 0;       // at the last check; below 1: not running
    // As the last complete quarantine check found them, each database with
    // its consecutive failing passes as counted here, apart from the check's
    // own count (which starts again at its limit). A database past the kept
    // ones counts from its next failing probe once it is kept.
    QuarantineView quarantine;
    ActionTally done;  // by the passes before the one under way
    PassRecord pass;   // by the pass under way
};

}  // namespace watchdog
