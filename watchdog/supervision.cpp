// The supervision loop: keeps the manager running, follows the administration
// database through outages and recoveries, and reacts to quarantine databases
// that stopped answering.
#include "supervision.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db_check.h"
#include "db_probe.h"
#include "debug_output.h"
#include "formatted_line.h"
#include "globals.h"
#include "journal.h"
#include "keepalive.h"
#include "launcher.h"
#include "metrics_sink.h"
#include "pidfile.h"
#include "shutdown_signal.h"
#include "version.h"

namespace watchdog {
namespace {

// The recipient check is never switched off for a database on this host.
const char kLoopbackAddress[] = "127.0.0.1";

// Failures greater than this take the administration database as down; at
// exactly one more the recipient check may be switched off, once per outage.
const int kAdmindbDownAfter = 2;
const int kRcptCheckOffAt = kAdmindbDownAfter + 1;

// Restarts a pass asks for; each runs at most once, at the end of the pass.
// The reasons are kept for the journal.
struct PassRequests {
    bool need_restart_hang_process = false;
    bool need_restart_manager = false;
    bool admindb_recovered = false;
    bool quarantine_failing = false;
};

const char kAdmindbRecovered[] = "administration database recovered";
const char kQuarantineFailing[] = "quarantine database failing";

const char* restart_reason(const PassRequests& requests) {
    if (requests.admindb_recovered && requests.quarantine_failing)
        return "administration database recovered, quarantine database failing";
    return requests.admindb_recovered ? kAdmindbRecovered : kQuarantineFailing;
}

// ---- the operator's view, kept as the loop acts ----

// An action: the view names it and goes out at once.
void view_action(WatchdogEffects& effects, LoopState& state, const char* text) {
    set_last_action(state.view, effects.wall_time(), text);
    effects.publish(state.view, false, true);
}

void view_manager_started(WatchdogEffects& effects, LoopState& state, bool restart) {
    ++(restart ? state.view.manager_starts_restarted : state.view.manager_starts_not_running);
    state.view.last_manager_start = effects.wall_time();
}

void view_admindb(const WatchdogSettings& settings, LoopState& state) {
    set_text(state.view.admindb_address, settings.address);
    state.view.admindb_port = settings.port;
    state.view.admindb_failing_passes = state.admindb_fail_count;
    state.view.admindb_down = !state.admindb_up;
}

// The databases failing now: those still counting, and those that have just
// reached the limit (whose counts the check has cleared).
void view_quarantine(WatchdogEffects& effects, LoopState& state,
                     const std::vector<std::string>& reached_limit) {
    begin_quarantine_list(state.view, effects.quarantine_listed());
    for (const auto& entry : g_error_record)
        add_failing_quarantine(state.view, entry.first.c_str(), entry.second);
    for (const std::string& address : reached_limit)
        add_failing_quarantine(state.view, address.c_str(), kEuqFailedProbesToFail);
}

void view_pass_ended(WatchdogEffects& effects, LoopState& state, const WatchdogSnapshot& before) {
    state.view.last_pass_end = effects.wall_time();
    effects.publish(state.view, true, view_changed(before, state.view));
}

// ---- the loop's own work ----

void ensure_manager_running(WatchdogEffects& effects, LoopState& state) {
    state.view.manager_pid = effects.manager_pid();
    if (state.view.manager_pid < 1) {
        effects.start_manager(
            kManagerStart, {LOG_WARNING, "manager not running, starting it with S99MANAGER start"});
        view_manager_started(effects, state, false);
        view_action(effects, state, "started manager (not running)");
    }
}

// Kills a program of the product through its killall command; the journal
// says so once the command has started.
void kill_program(WatchdogEffects& effects, LoopState& state, Command command, const char* program,
                  const char* reason) {
    const FormattedLine line = formatted("killing %s (%s)", program, reason);
    effects.run_command(command, {LOG_NOTICE, line.text});
    ++state.view.recovery_actions;
    view_action(effects, state, line.text);
}

// Byte for byte: a host that differs only in letter case or by a blank is
// another host.
bool rcpt_check_uses_admindb(const WatchdogSettings& settings) {
    return strcmp(settings.address, kLoopbackAddress) != 0 &&
           strcmp(settings.address, settings.ldap_host) == 0;
}

void on_admindb_failure(WatchdogEffects& effects, const WatchdogSettings& settings,
                        LoopState& state) {
    ++state.admindb_fail_count;
    if (state.admindb_fail_count > kAdmindbDownAfter) {
        state.admindb_up = false;
        effects.debug_line(
            formatted("Admindb %s:%d is down\n", settings.address, settings.port).text);
    }
    view_admindb(settings, state);
    // Journalled once per outage, at the change, not on every failing pass.
    if (state.admindb_fail_count != kRcptCheckOffAt)
        return;
    effects.journal(LOG_WARNING,
                    formatted("administration database %s:%d down after %d failed probes",
                              settings.address, settings.port, state.admindb_fail_count)
                        .text);
    if (rcpt_check_uses_admindb(settings)) {
        effects.run_command(
            Command::kDisableRcptCheck,
            {LOG_NOTICE, "recipient check switched off (postctl.sh disable rcpt_check)"});
        state.view.rcpt_check_off = true;
        state.view.rcpt_check_off_since = effects.wall_time();
        view_action(effects, state, "switched the recipient check off");
    }
}

void on_admindb_answer(WatchdogEffects& effects, const WatchdogSettings& settings, LoopState& state,
                       PassRequests& requests) {
    const int failures = state.admindb_fail_count;
    state.admindb_up = true;
    state.admindb_fail_count = 0;
    view_admindb(settings, state);
    if (failures > kAdmindbDownAfter) {
        effects.journal(LOG_NOTICE,
                        formatted("administration database %s:%d answering again after %d "
                                  "failed probes",
                                  settings.address, settings.port, failures)
                            .text);
        requests.need_restart_hang_process = true;
        requests.admindb_recovered = true;
        kill_program(effects, state, Command::kKillEuqutil, "euqutil", kAdmindbRecovered);
        requests.need_restart_manager = true;
    }
}

void on_quarantine_failure(WatchdogEffects& effects, LoopState& state,
                           const std::vector<std::string>& failing, PassRequests& requests) {
    for (const std::string& address : failing) {
        effects.journal(LOG_WARNING, formatted("quarantine database %s down after %d failed probes",
                                               address.c_str(), kEuqFailedProbesToFail)
                                         .text);
    }
    effects.debug_line("set need_restart_hang_process because of euq db\n");
    requests.need_restart_hang_process = true;
    requests.quarantine_failing = true;
    kill_program(effects, state, Command::kKillEuqutil, "euqutil", kQuarantineFailing);
    kill_program(effects, state, Command::kKillDbMaintain, "db_maintain", kQuarantineFailing);
    requests.need_restart_manager = true;
}

void run_requested_restarts(WatchdogEffects& effects, LoopState& state,
                            const PassRequests& requests) {
    if (requests.need_restart_hang_process) {
        effects.debug_line("restart_hang_process\n");
        const FormattedLine line =
            formatted("restarting hung processes with rcVaro restart_others_hang (%s)",
                      restart_reason(requests));
        effects.restart_hang_process({LOG_NOTICE, line.text});
        ++state.view.recovery_actions;
        view_action(effects, state,
                    formatted("restarted hung processes (%s)", restart_reason(requests)).text);
    }
    if (requests.need_restart_manager) {
        effects.debug_line("restarting varomgr\n");
        const FormattedLine line =
            formatted("restarting manager with S99MANAGER restart (%s)", restart_reason(requests));
        effects.start_manager(kManagerRestart, {LOG_NOTICE, line.text});
        ++state.view.recovery_actions;
        view_manager_started(effects, state, true);
        view_action(effects, state,
                    formatted("restarted manager (%s)", restart_reason(requests)).text);
    }
}

// The real world: the launchers, the probes, the shell and the clock.
class SystemEffects : public WatchdogEffects {
  public:
    SystemEffects(const char* manager_pid_file, Launcher& launcher)
        : manager_pid_file_(manager_pid_file), launcher_(launcher) {}

    bool shutdown_requested() override { return g_bShutdown_now != 0; }
    int manager_pid() override { return extract_pid(manager_pid_file_); }
    void start_manager(int action, const StartedLine& started) override {
        launch_manager_script(launcher_, action, started);
    }
    void read_settings(WatchdogSettings& settings) override { read_watchdog_settings(settings); }
    int probe_admindb(const char* address, int port) override { return connect_db(address, port); }
    bool check_quarantine(std::vector<std::string>& failing) override {
        return check_quarantine_dbs(failing, launcher_, probe_quarantine_dbs, &listed_);
    }
    void restart_hang_process(const StartedLine& started) override {
        launch_restart_hang_process(launcher_, started);
    }

    // Through the shell as system() would, but waited for within the
    // command's bound; a failing command is not acted on.
    void run_command(Command command, const StartedLine& started) override {
        launcher_.run_command(command_row(command), started);
    }

    void debug_line(const char* text) override { print_debug_line(text); }

    void journal(int priority, const char* text) override { journal_line(priority, text); }

    void pause(unsigned int seconds) override {
        check_sleep(seconds);
        launcher_.reap_abandoned();
    }

    void keep_alive() override { keepalive_ping(); }

    std::size_t quarantine_listed() override { return listed_; }

    // The counts only the launcher and the journal know join the loop's view
    // here; the status line goes out every time, the metrics file when due.
    void publish(const WatchdogSnapshot& view, bool pass_end, bool changed) override {
        WatchdogSnapshot full = view;
        launcher_.copy_bound_overruns(full.bound_overruns);
        full.journal_lines_lost = system_journal().lost_lines_total();
        full.metrics_writes_skipped = metrics_.skipped_writes();
        if (pass_end)
            metrics_.pass_ended(full, changed, launcher_effects_.monotonic_ms());
        keepalive_status(status_line(full).c_str());
    }

  private:
    const char* manager_pid_file_;
    Launcher& launcher_;
    std::size_t listed_ = 0;
    MetricsSink metrics_;
    LauncherEffects& launcher_effects_ = system_launcher_effects();
};

}  // namespace

void run_pass(WatchdogEffects& effects, const WatchdogSettings& settings, LoopState& state) {
    effects.keep_alive();
    const WatchdogSnapshot before = state.view;
    ++state.view.passes;  // the pass under way is the one the view names
    PassRequests requests;
    ensure_manager_running(effects, state);

    const int result = effects.probe_admindb(settings.address, settings.port);
    effects.debug_line(
        formatted("connect to %s:%d, returned %d\n", settings.address, settings.port, result).text);
    // A shutdown request during a probe leaves it without a verdict, and the
    // loop is about to end: acting now could only kill and restart the
    // product's processes on the way out.
    if (effects.shutdown_requested())
        return;
    if (result < 0) {
        on_admindb_failure(effects, settings, state);
    } else if (result == 0) {
        on_admindb_answer(effects, settings, state, requests);
    }
    view_admindb(settings, state);

    // Checked on every pass so that the quarantine counts keep going even
    // while the administration database is down. A check cut short by a
    // shutdown request has no verdict; a recovery that the database's own
    // answer started is still carried through before the loop ends.
    std::vector<std::string> failing;
    const bool quarantine_ok = effects.check_quarantine(failing);
    const bool ending = effects.shutdown_requested();
    if (!ending)
        view_quarantine(effects, state, failing);
    if (!ending && !quarantine_ok && state.admindb_up)
        on_quarantine_failure(effects, state, failing, requests);

    run_requested_restarts(effects, state, requests);
    if (ending)
        return;
    view_pass_ended(effects, state, before);
    effects.pause(kPassPauseSeconds);
}

void supervise(WatchdogEffects& effects) {
    LoopState state;
    ensure_manager_running(effects, state);
    WatchdogSettings settings;
    effects.read_settings(settings);
    while (!effects.shutdown_requested())
        run_pass(effects, settings, state);
}

}  // namespace watchdog

void monitor_manager() {
    char own_pid_file[1024] = {};
    snprintf(own_pid_file, 1023, "%s/bin/%s.pid", g_varo_home, "varomgrmon");
    if (is_already_running(own_pid_file) == 1) {
        fputs("ERROR: Another varomgrmon is running.\n", stderr);
        watchdog::journal_line(LOG_ERR,
                               "not started: another varomgrmon is running, exit status 255");
        exit(255);
    }
    watchdog::journal_started(GetVaroVersionStr(), g_varo_home, getpid());
    char manager_pid_file[1024] = {};
    snprintf(manager_pid_file, 1023, "%s/bin/%s.pid", g_varo_home, "varomgr");
    watchdog::SystemEffects effects(manager_pid_file, watchdog::system_launcher());
    watchdog::supervise(effects);
    unlink(own_pid_file);
}
