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

ActionReason restart_reason(const PassRequests& requests) {
    if (requests.admindb_recovered && requests.quarantine_failing)
        return ActionReason::kAdmindbRecoveredAndQuarantineFailing;
    return requests.admindb_recovered ? ActionReason::kAdmindbRecovered
                                      : ActionReason::kQuarantineFailing;
}

// What a decision acts through and records into.
struct Pass {
    WatchdogEffects& effects;
    const WatchdogSettings* settings;  // null before they are read
    LoopState& state;
};

WatchdogSnapshot view_of(Pass& pass) {
    return loop_snapshot(pass.state, pass.settings, pass.effects.effect_counts(),
                         pass.effects.wall_time());
}

// An action is recorded with its time, and the operator is told at once: a
// pass's next action may wait a long time.
void did(Pass& pass, ActionKind kind, ActionReason reason = ActionReason::kNone) {
    record_action(pass.state.pass, {kind, reason, pass.effects.wall_time()});
    pass.effects.publish(view_of(pass), false, true);
}

// ---- the loop's own work ----

void ensure_manager_running(Pass& pass) {
    pass.state.manager_pid = pass.effects.manager_pid();
    if (pass.state.manager_pid < 1) {
        pass.effects.start_manager(
            kManagerStart, {LOG_WARNING, "manager not running, starting it with S99MANAGER start"});
        did(pass, ActionKind::kStartedManager);
    }
}

// Kills a program of the product through its killall command; the journal
// says so once the command has started.
void kill_program(Pass& pass, Command command, ActionKind kind, ActionReason reason) {
    pass.effects.run_command(command, {LOG_NOTICE, action_text(kind, reason).text});
    did(pass, kind, reason);
}

// Byte for byte: a host that differs only in letter case or by a blank is
// another host.
bool rcpt_check_uses_admindb(const WatchdogSettings& settings) {
    return strcmp(settings.address, kLoopbackAddress) != 0 &&
           strcmp(settings.address, settings.ldap_host) == 0;
}

void on_admindb_failure(Pass& pass, const WatchdogSettings& settings) {
    LoopState& state = pass.state;
    ++state.admindb_fail_count;
    if (state.admindb_fail_count > kAdmindbDownAfter) {
        state.admindb_up = false;
        pass.effects.debug_line(
            formatted("Admindb %s:%d is down\n", settings.address, settings.port).text);
    }
    // Journalled once per outage, at the change, not on every failing pass.
    if (state.admindb_fail_count != kRcptCheckOffAt)
        return;
    pass.effects.journal(LOG_WARNING,
                         formatted("administration database %s:%d down after %d failed probes",
                                   settings.address, settings.port, state.admindb_fail_count)
                             .text);
    if (rcpt_check_uses_admindb(settings)) {
        pass.effects.run_command(
            Command::kDisableRcptCheck,
            {LOG_NOTICE, "recipient check switched off (postctl.sh disable rcpt_check)"});
        did(pass, ActionKind::kSwitchedRcptCheckOff);
    }
}

void on_admindb_answer(Pass& pass, const WatchdogSettings& settings, PassRequests& requests) {
    LoopState& state = pass.state;
    const int failures = state.admindb_fail_count;
    state.admindb_up = true;
    state.admindb_fail_count = 0;
    if (failures > kAdmindbDownAfter) {
        pass.effects.journal(LOG_NOTICE,
                             formatted("administration database %s:%d answering again after %d "
                                       "failed probes",
                                       settings.address, settings.port, failures)
                                 .text);
        requests.need_restart_hang_process = true;
        requests.admindb_recovered = true;
        kill_program(pass, Command::kKillEuqutil, ActionKind::kKilledEuqutil,
                     ActionReason::kAdmindbRecovered);
        requests.need_restart_manager = true;
    }
}

void on_quarantine_failure(Pass& pass, const std::vector<std::string>& failing,
                           PassRequests& requests) {
    for (const std::string& address : failing) {
        pass.effects.journal(LOG_WARNING,
                             formatted("quarantine database %s down after %d failed probes",
                                       address.c_str(), kEuqFailedProbesToFail)
                                 .text);
    }
    pass.effects.debug_line("set need_restart_hang_process because of euq db\n");
    requests.need_restart_hang_process = true;
    requests.quarantine_failing = true;
    kill_program(pass, Command::kKillEuqutil, ActionKind::kKilledEuqutil,
                 ActionReason::kQuarantineFailing);
    kill_program(pass, Command::kKillDbMaintain, ActionKind::kKilledDbMaintain,
                 ActionReason::kQuarantineFailing);
    requests.need_restart_manager = true;
}

void run_requested_restarts(Pass& pass, const PassRequests& requests) {
    const ActionReason reason = restart_reason(requests);
    if (requests.need_restart_hang_process) {
        pass.effects.debug_line("restart_hang_process\n");
        const FormattedLine line = formatted(
            "restarting hung processes with rcVaro restart_others_hang (%s)", reason_text(reason));
        pass.effects.restart_hang_process({LOG_NOTICE, line.text});
        did(pass, ActionKind::kRestartedHungProcesses, reason);
    }
    if (requests.need_restart_manager) {
        pass.effects.debug_line("restarting varomgr\n");
        const FormattedLine line =
            formatted("restarting manager with S99MANAGER restart (%s)", reason_text(reason));
        pass.effects.start_manager(kManagerRestart, {LOG_NOTICE, line.text});
        did(pass, ActionKind::kRestartedManager, reason);
    }
}

// The real world: the launchers, the probes, the shell and the clock.
class SystemEffects : public WatchdogEffects {
  public:
    SystemEffects(const char* manager_pid_file, Launcher& launcher)
        : manager_pid_file_(manager_pid_file),
          launcher_(launcher),
          waiting_([this] { return launcher_effects_.monotonic_ms(); },
                   [this] { return wall_time(); }, [this] { refresh_during_wait(); }) {
        launcher_.set_wait_watcher(&waiting_);
    }
    ~SystemEffects() override { launcher_.set_wait_watcher(nullptr); }
    SystemEffects(const SystemEffects&) = delete;
    SystemEffects& operator=(const SystemEffects&) = delete;

    bool shutdown_requested() override { return g_bShutdown_now != 0; }
    int manager_pid() override { return extract_pid(manager_pid_file_); }
    void start_manager(int action, const StartedLine& started) override {
        launch_manager_script(launcher_, action, started);
    }
    void read_settings(WatchdogSettings& settings) override { read_watchdog_settings(settings); }
    int probe_admindb(const char* address, int port) override { return connect_db(address, port); }
    bool check_quarantine(QuarantineCheck& check) override {
        return check_quarantine_dbs(check, launcher_, probe_quarantine_dbs);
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

    EffectCounts effect_counts() override {
        EffectCounts counts;
        launcher_.copy_bound_overruns(counts.bound_overruns);
        counts.journal_lines_lost = system_journal().lost_lines_total();
        counts.metrics_writes_skipped = metrics_.skipped_writes();
        return counts;
    }

    // The status line goes out every time, the metrics file when due.
    void publish(const WatchdogSnapshot& view, bool pass_end, bool changed) override {
        last_view_ = view;
        WatchdogSnapshot full = with_wait(view);
        if (pass_end)
            metrics_.pass_ended(full, changed, launcher_effects_.monotonic_ms());
        send_status(full);
    }

    // After the last pass of a clean shutdown: the file says the watchdog
    // stopped, so that it is not taken for one that stalled.
    void publish_stopped() {
        WatchdogSnapshot full = now_from_last_view();
        full.running = false;
        metrics_.final_write(full, launcher_effects_.monotonic_ms());
        send_status(full);
    }

  private:
    // A view of the loop with the wait under way, which only the launcher
    // knows of.
    WatchdogSnapshot with_wait(const WatchdogSnapshot& view) {
        WatchdogSnapshot full = view;
        full.waiting_slot = waiting_.waiting_slot();
        full.waiting_since = waiting_.waiting_since();
        return full;
    }

    // The loop's last view made for now, outside a pass (during a wait, at
    // the stop): its time and the effects' counts read again.
    WatchdogSnapshot now_from_last_view() {
        WatchdogSnapshot full = with_wait(last_view_);
        full.shown_at = wall_time();
        apply_effect_counts(full, effect_counts());
        return full;
    }

    void send_status(const WatchdogSnapshot& full) {
        keepalive_status(status_line(full).c_str());
        waiting_.view_sent();
    }

    // A control script or the peer-list command has held the loop for the
    // refresh time: the view goes out as it stands, with what is waited for.
    void refresh_during_wait() {
        WatchdogSnapshot full = now_from_last_view();
        metrics_.refresh(full, launcher_effects_.monotonic_ms());
        send_status(full);
    }

    const char* manager_pid_file_;
    Launcher& launcher_;
    MetricsSink metrics_;
    LauncherEffects& launcher_effects_ = system_launcher_effects();
    WatchdogSnapshot last_view_;
    WaitingView waiting_;
};

// A new pass: the last one's actions join the tally, and the pass under way
// is the one the view names.
void begin_pass(LoopState& state) {
    state.done = tally_with(state.done, state.pass);
    state.pass = PassRecord();
    ++state.passes;
}

// The end of a pass, told whether it changed what the view shows since the
// view it began with.
void end_pass(Pass& pass, const WatchdogSnapshot& before) {
    pass.state.last_pass_end = pass.effects.wall_time();
    const WatchdogSnapshot after = view_of(pass);
    pass.effects.publish(after, true, view_changed(before, after));
}

}  // namespace

void run_pass(WatchdogEffects& effects, const WatchdogSettings& settings, LoopState& state) {
    effects.keep_alive();
    // Before the first pass the view had not shown the settings yet.
    const WatchdogSnapshot before =
        loop_snapshot(state, state.passes == 0 ? nullptr : &settings, {}, 0);
    begin_pass(state);
    Pass pass{effects, &settings, state};
    PassRequests requests;
    ensure_manager_running(pass);

    const int result = effects.probe_admindb(settings.address, settings.port);
    effects.debug_line(
        formatted("connect to %s:%d, returned %d\n", settings.address, settings.port, result).text);
    // A shutdown request during a probe leaves it without a verdict, and the
    // loop is about to end: acting now could only kill and restart the
    // product's processes on the way out.
    if (effects.shutdown_requested())
        return;
    if (result < 0) {
        on_admindb_failure(pass, settings);
    } else if (result == 0) {
        on_admindb_answer(pass, settings, requests);
    }

    // Checked on every pass so that the quarantine counts keep going even
    // while the administration database is down. A check cut short by a
    // shutdown request has no verdict; a recovery that the database's own
    // answer started is still carried through before the loop ends.
    QuarantineCheck check;
    const bool quarantine_ok = effects.check_quarantine(check);
    const bool ending = effects.shutdown_requested();
    if (!ending)
        remember_quarantine(state.quarantine, check);
    if (!ending && !quarantine_ok && state.admindb_up)
        on_quarantine_failure(pass, check.reached_limit, requests);

    run_requested_restarts(pass, requests);
    if (ending)
        return;
    end_pass(pass, before);
    effects.pause(kPassPauseSeconds);
}

void supervise(WatchdogEffects& effects) {
    LoopState state;
    Pass before_settings{effects, nullptr, state};
    ensure_manager_running(before_settings);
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
    effects.publish_stopped();
    unlink(own_pid_file);
}
