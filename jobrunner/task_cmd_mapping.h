// The delayed tasks that have a last run to guard, each with a text that
// stands in the command line of its running process.
#pragma once

namespace jobrunner {

// One row of the task table: a task name and a text that stands in the
// command line of that task's running process.
struct TaskCmdMapping {
    const char* task_name;
    const char* cmd_pattern;
};

constexpr int kTaskCmdMappingRows = 5;

// The command pattern of `task_name`, or nullptr when the table has no row.
const char* find_cmd_pattern(const char* task_name);

}  // namespace jobrunner

extern const jobrunner::TaskCmdMapping task_cmd_mapping_table[jobrunner::kTaskCmdMappingRows];
