// ShuffleTask: starts one task of the installation as a child process after a
// random delay, with a guard against overlapping runs of the same task.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <vector>

namespace jobrunner {

// One row of the task table: a task name and a text that stands in the
// command line of that task's running process.
struct TaskCmdMapping {
    const char* task_name;
    const char* cmd_pattern;
};

constexpr int kTaskCmdMappingRows = 5;
constexpr int kPathBufferSize = 1024;
constexpr int kHostLineBufferSize = 256;
constexpr int kRecentRunSeconds = 36000;

// Reads the first line of `stream` into a cleared kHostLineBufferSize-byte
// `line`, at most 254 characters; an empty text when nothing can be read.
void read_host_line(FILE* stream, char* line);

// XOR of each signed byte times its 1-based position, over the whole line.
int32_t seed_hash_of_line(const char* line);

// 1 + floor(r * range / 2^31): between 1 and range for r in 0..2^31-1.
int delay_from_draw(int r, int range);

// Sleeps `seconds`; while a sleep ends early and the shared counter (stepped
// after each test) was at most 19, sleeps one more second.
void sleep_with_follow_ups(unsigned seconds, int& counter, unsigned (*sleep_fn)(unsigned));

// arg0, the further arguments up to the null pointer, then a null entry.
std::vector<char*> build_argv(const char* arg0, va_list rest);

// The command pattern of `task_name`, or nullptr when the table has no row.
const char* find_cmd_pattern(const char* task_name);

// "<root>/bin/<task>_last.pid" into `buffer` (kPathBufferSize bytes).
void format_last_run_path(const char* root, const char* task_name, char* buffer);

// The process-list filter for a pattern and pid into `buffer` (kPathBufferSize).
void format_ps_command(const char* cmd_pattern, int pid, char* buffer);

// Asks a presumed hung previous run to end: `send` delivers SIGTERM and gives
// 0 or the negated errno. Up to 11 sends a second apart, ending at the first
// success or as soon as the process is gone (-ESRCH); then one more second.
// Returns the number of sends made.
int terminate_with_retries(const std::function<int()>& send,
                           const std::function<void(unsigned)>& sleep_fn);

// The pid in a last-run file; 0 when the file cannot be opened or holds no
// positive number. Read like the runner's own pid file: leading digits,
// clamped to the int32 range, so that "4294967297" can never come out as 1.
int read_last_run_pid(const char* path);

// True when a run whose last-run file has `mtime` counts as recent at `now`.
bool last_run_is_recent(time_t mtime, time_t now);

}  // namespace jobrunner

extern const jobrunner::TaskCmdMapping task_cmd_mapping_table[jobrunner::kTaskCmdMappingRows];

class ShuffleTask {
  public:
    ShuffleTask(const char* name, int delay_minutes, bool wait, const char* stderr_path,
                const char* stdout_path);
    ~ShuffleTask();
    ShuffleTask(const ShuffleTask&) = delete;
    ShuffleTask& operator=(const ShuffleTask&) = delete;

    // Arguments after arg0 end with a null pointer. Returns -1 when no child
    // can be created, else wait_for_child's result; never returns in the child.
    int start(const char* path, const char* arg0, ...);
    void waiting();
    int get_rand_seed();
    int wait_for_child(int pid);
    void redirect_print();
    void check_last_run();

    int max_delay;
    bool wait_child;
    char* task_name;
    char* stderr_file;
    char* stdout_file;
};
