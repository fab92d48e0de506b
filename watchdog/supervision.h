// The supervision loop's decisions, apart from the processes, sockets and
// clock they act on: everything the loop does to the outside world goes
// through WatchdogEffects, so a pass can be run against a recording fake.
#pragma once

#include <time.h>

#include "db_check.h"
#include "launcher.h"
#include "loop_state.h"
#include "loop_view.h"
#include "settings.h"
#include "status_view.h"

namespace watchdog {

constexpr unsigned int kPassPauseSeconds = 5;

class WatchdogEffects {
  public:
    virtual ~WatchdogEffects() = default;
    virtual bool shutdown_requested() = 0;
    virtual int manager_pid() = 0;  // below 1: the manager is not running
    // The launches: `started` is journalled once the child has been created.
    virtual void start_manager(int action, const StartedLine& started) = 0;
    virtual void read_settings(WatchdogSettings& settings) = 0;
    virtual int probe_admindb(const char* address, int port) = 0;
    // false when a quarantine database failed three passes in a row; `check`
    // receives what the check found.
    virtual bool check_quarantine(QuarantineCheck& check) = 0;
    // Through the shell, waited for within the command's bound.
    virtual void run_command(Command command, const StartedLine& started) = 0;
    virtual void restart_hang_process(const StartedLine& started) = 0;
    virtual void debug_line(const char* text) = 0;             // shown in debug mode only
    virtual void journal(int priority, const char* text) = 0;  // the system log, both modes
    virtual void pause(unsigned int seconds) = 0;
    // Tells an outside supervisor that the loop is alive; never waits.
    virtual void keep_alive() = 0;

    // The operator's view; nothing here decides anything. The wall clock
    // the actions' times are read from, the counts the loop does not keep,
    // and the view itself after an action (`pass_end` false) or at the end
    // of a pass (`changed` when the pass changed what it shows). Never
    // waits.
    virtual time_t wall_time() { return time(nullptr); }
    virtual EffectCounts effect_counts() { return {}; }
    virtual void publish(const WatchdogSnapshot&, bool /*pass_end*/, bool /*changed*/) {}
};

// One pass: manager check, administration database, quarantine databases,
// then the restarts asked for, then the pause.
void run_pass(WatchdogEffects& effects, const WatchdogSettings& settings, LoopState& state);

// Everything after the claim of the pid file: the manager check and the
// settings read once, then passes until a shutdown request.
void supervise(WatchdogEffects& effects);

}  // namespace watchdog

// ---- the system's own name ----
// Claims the watchdog's pid file, then supervises on the real system until a
// shutdown request.
void monitor_manager();
