// ShuffleTask: starts one task of the installation as a child process after a
// random delay, with a guard against overlapping runs of the same task.
#pragma once

#include <stdarg.h>

#include <vector>

namespace jobrunner {

// arg0, the further arguments up to the null pointer, then a null entry.
std::vector<char*> build_argv(const char* arg0, va_list rest);

}  // namespace jobrunner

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
