// How a run's set-up and its end came out: what the set-up found of an older
// run and why the run ended. Plain values that the run's frame decides and
// its report tells, so that neither has to include the other.
#pragma once

#include <sys/types.h>

namespace jobrunner {

enum class OldRunResult {
    kNoPidFile,
    kStale,
    kStopped,
    kSignalled,
    kEndedMeanwhile,  // gone between the probe and SIGTERM
    kCannotKill
};

// Why a run ended, for its report.
enum class RunEnd {
    kUnderWay,            // it has not
    kHourDone,            // the schedule worked through the hour
    kNoRoot,              // VARO_HOME not set
    kOlderRunNotStopped,  // an older run could not be sent SIGTERM
    kPidFileNotWritten,
    kNoLocalTime,  // at the start or between slots
};

// What the set-up found of an older run.
struct OlderRun {
    OldRunResult result = OldRunResult::kNoPidFile;
    pid_t pid = 0;  // the pid its file named; 0: none
};

}  // namespace jobrunner
