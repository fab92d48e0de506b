// The delayed tasks' command patterns.
#include "task_cmd_mapping.h"

#include <string.h>

// Maps a task name to its command-line text by scanning a fixed table; a row fewer than
// kTaskCmdMappingRows would leave a null name for strcmp to read.
const jobrunner::TaskCmdMapping task_cmd_mapping_table[jobrunner::kTaskCmdMappingRows] = {
    {"SynchOutBoundIP", "com.kelplabs.varo.ui.modelobjects.prefilter.client.OutBoundIPHandler"},
    {"CheckPreFilterAC", "CheckPrefilterPR.jar"},
    {"PrefilterSheduleReport", "com.kelplabs.varo.ui.modelobjects.prefilter.client.ReportHandler"},
    {"RcptSync", "com.kelplabs.varo.ui.prefilter.RcptSync"},
    {"Feedback2BIFConnect", "com.kelplabs.varo.ui.modelobjects.bif.client.BifConnect"},
};

namespace jobrunner {

const char* find_cmd_pattern(const char* task_name) {
    for (const TaskCmdMapping& row : task_cmd_mapping_table) {
        // The whole name must match, case included, and task_name must not be null:
        // "CheckPreFilterAC" gives "CheckPrefilterPR.jar".
        if (strcmp(row.task_name, task_name) == 0) {
            // Points at a string literal, so the caller must not free it.
            return row.cmd_pattern;
        }
    }
    return nullptr;
}

}  // namespace jobrunner
