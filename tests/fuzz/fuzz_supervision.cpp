// The supervision loop through a recording fake whose answers come from the
// input: manager found or not, probe results, quarantine results (one or two
// failing databases) and where a shutdown request arrives. What must hold:
// the recorded events, with every journal and debug line and the keep-alive
// at the start of each pass, are those of a small table model of the loop;
// after a shutdown request nothing new is started, only a recovery already
// begun in that pass is carried through; no pass follows the request; the
// recipient check is switched off, and the outage journalled, at most once
// per outage of the administration database.
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "db_check.h"
#include "fuzz_support.h"
#include "supervision.h"

namespace {

using Events = std::vector<std::string>;

const char kShutdown[] = "SHUTDOWN";
const char kDisable[] = "cmd /opt/kelp/varo/script/postctl.sh disable rcpt_check";
const char kKillEuqutil[] = "cmd /usr/bin/killall euqutil";
const char kKillDbMaintain[] = "cmd /usr/bin/killall db_maintain";
const char kRestartHang[] = "restart_hang_process";
const char kStartManager[] = "start_manager 0";
const char kRestartManager[] = "start_manager 1";
const char kCheck[] = "check";
const char kPause[] = "pause";
const char kKeepAlive[] = "keep_alive";
const char kManagerMissingJournal[] =
    "journal 4 manager not running, starting it with S99MANAGER start";
const char kDisableJournal[] =
    "journal 5 recipient check switched off (postctl.sh disable rcpt_check)";
const char kQuarantineFailingDebug[] = "debug set need_restart_hang_process because of euq db\n";
const char* const kFailingQuarantines[] = {"198.18.0.2", "198.18.0.3"};
constexpr int kPort = 5432;
// Journal lines show their priority: 4 a warning, 5 a notice.
static_assert(LOG_WARNING == 4 && LOG_NOTICE == 5, "syslog priorities");
constexpr size_t kMaxPasses = 4000;

enum class ShutdownAt { kNever, kManagerStart, kProbe, kCommand, kCheck, kRestart, kPause };

struct PassInput {
    bool manager_running;
    int probe;
    bool quarantine_ok;
    ShutdownAt shutdown;
    size_t failing_quarantines;  // named when the check fails: 1 or 2
};

struct Script {
    const char* address;
    const char* ldap_host;
    bool manager_running_at_start;
    std::vector<PassInput> passes;
};

Script decode(fuzz::Bytes& bytes) {
    static const char* const kAddresses[] = {"10.0.0.5", "127.0.0.1", ""};
    static const char* const kHosts[] = {"10.0.0.5", "127.0.0.1", "", "10.0.0.6", "10.0.0.5 "};
    static const int kProbes[] = {-1, -1, -1, 0, 0, 1, 2, watchdog::kProbeInterrupted};
    static const ShutdownAt kPoints[] = {ShutdownAt::kManagerStart, ShutdownAt::kProbe,
                                         ShutdownAt::kCommand,      ShutdownAt::kCheck,
                                         ShutdownAt::kRestart,      ShutdownAt::kPause};
    const uint8_t header = bytes.next();
    Script script{kAddresses[header % 3], kHosts[(header / 3) % 5], (header & 0x80) == 0, {}};
    while (!bytes.empty() && script.passes.size() < kMaxPasses) {
        const uint8_t flags = bytes.next();
        const uint8_t probe = bytes.next();
        const unsigned point = (flags >> 2) % 16;
        script.passes.push_back({(flags & 1) == 0, kProbes[probe % 8], (flags & 2) == 0,
                                 point < 6 ? kPoints[point] : ShutdownAt::kNever,
                                 (flags & 0x40) != 0 ? 2u : 1u});
    }
    return script;
}

class FuzzEffects : public watchdog::WatchdogEffects {
  public:
    explicit FuzzEffects(const Script& script) : script_(script) {}
    Events events;

    bool shutdown_requested() override {
        return shutdown_ || (started_ && pass_ >= script_.passes.size());
    }
    int manager_pid() override {
        const bool running =
            started_ ? current().manager_running : script_.manager_running_at_start;
        return running ? 4321 : 0;
    }
    void start_manager(int action, const watchdog::StartedLine& started) override {
        announce(started);
        events.push_back("start_manager " + std::to_string(action));
        if (action == watchdog::kManagerStart)
            arrives_at(ShutdownAt::kManagerStart);
    }
    void read_settings(watchdog::WatchdogSettings& settings) override {
        strncpy(settings.address, script_.address, sizeof settings.address - 1);
        settings.port = 5432;
        strncpy(settings.ldap_host, script_.ldap_host, sizeof settings.ldap_host - 1);
        started_ = true;
    }
    int probe_admindb(const char*, int) override {
        events.push_back("probe " + std::to_string(current().probe));
        arrives_at(ShutdownAt::kProbe);
        return current().probe;
    }
    bool check_quarantine(watchdog::QuarantineCheck& check) override {
        events.push_back(kCheck);
        arrives_at(ShutdownAt::kCheck);
        for (size_t i = 0; !current().quarantine_ok && i < current().failing_quarantines; ++i)
            check.reached_limit.push_back(kFailingQuarantines[i]);
        check.complete = !shutdown_;
        return current().quarantine_ok;
    }
    void run_command(watchdog::Command command, const watchdog::StartedLine& started) override {
        announce(started);
        events.push_back(std::string("cmd ") + watchdog::command_row(command).label);
        arrives_at(ShutdownAt::kCommand);
    }
    void restart_hang_process(const watchdog::StartedLine& started) override {
        announce(started);
        events.push_back(kRestartHang);
        arrives_at(ShutdownAt::kRestart);
    }
    void debug_line(const char* text) override { events.push_back(std::string("debug ") + text); }
    void journal(int priority, const char* text) override {
        events.push_back("journal " + std::to_string(priority) + " " + text);
    }
    void keep_alive() override { events.push_back(kKeepAlive); }
    // Every launch here starts: its line is journalled first.
    void announce(const watchdog::StartedLine& started) {
        if (started.text != nullptr)
            journal(started.priority, started.text);
    }
    void pause(unsigned int seconds) override {
        FUZZ_CHECK(seconds == watchdog::kPassPauseSeconds);
        events.push_back(kPause);
        arrives_at(ShutdownAt::kPause);
        ++pass_;
    }

  private:
    const PassInput& current() const {
        FUZZ_CHECK(pass_ < script_.passes.size());
        return script_.passes[pass_];
    }
    void arrives_at(ShutdownAt point) {
        if (!shutdown_ && started_ && current().shutdown == point) {
            shutdown_ = true;
            events.push_back(kShutdown);
        }
    }

    const Script& script_;
    size_t pass_ = 0;
    bool started_ = false;
    bool shutdown_ = false;
};

// What the administration database's probe result does, by the count of
// failures before it: the new count, and whether the recipient check goes off
// or a recovery begins.
struct AdmindbStep {
    int count_after;
    bool switch_rcpt_check_off;
    bool recovery;
};

AdmindbStep admindb_step(int probe, int count, bool rcpt_check_uses_admindb) {
    if (probe < 0) {
        return {count + 1, count + 1 == 3 && rcpt_check_uses_admindb, false};
    }
    if (probe == 0) {
        return {0, false, count > 2};
    }
    return {count, false, false};  // no socket, or no verdict
}

std::string with_address(const Script& script, const std::string& before,
                         const std::string& after) {
    return before + script.address + ":" + std::to_string(kPort) + after;
}

// The journal lines of a pass that asks for restarts, and the restarts.
Events restart_events(bool admindb_recovered, bool quarantine_failing) {
    const std::string reason =
        admindb_recovered && quarantine_failing
            ? "administration database recovered, quarantine database failing"
        : admindb_recovered ? "administration database recovered"
                            : "quarantine database failing";
    return {"debug restart_hang_process\n",
            "journal 5 restarting hung processes with rcVaro restart_others_hang (" + reason + ")",
            kRestartHang,
            "debug restarting varomgr\n",
            "journal 5 restarting manager with S99MANAGER restart (" + reason + ")",
            kRestartManager};
}

// The loop as the model sees it: events in order, with the shutdown request
// arriving where the script says.
Events model_events(const Script& script) {
    Events events;
    bool shutdown = false;
    const bool rcpt_check_uses_admindb =
        strcmp(script.address, "127.0.0.1") != 0 && strcmp(script.address, script.ldap_host) == 0;
    if (!script.manager_running_at_start) {
        events.insert(events.end(), {kManagerMissingJournal, kStartManager});
    }
    int count = 0;
    for (const PassInput& pass : script.passes) {
        if (shutdown) {
            break;
        }
        auto emit = [&](const std::string& event, ShutdownAt point = ShutdownAt::kNever) {
            events.push_back(event);
            if (!shutdown && point != ShutdownAt::kNever && pass.shutdown == point) {
                shutdown = true;
                events.push_back(kShutdown);
            }
        };
        emit(kKeepAlive);
        if (!pass.manager_running) {
            emit(kManagerMissingJournal);
            emit(kStartManager, ShutdownAt::kManagerStart);
        }
        emit("probe " + std::to_string(pass.probe), ShutdownAt::kProbe);
        emit(with_address(script, "debug connect to ",
                          ", returned " + std::to_string(pass.probe) + "\n"));
        if (shutdown) {
            break;
        }
        const int failures = count;
        const AdmindbStep step = admindb_step(pass.probe, count, rcpt_check_uses_admindb);
        count = step.count_after;
        if (pass.probe < 0 && count > 2) {
            emit(with_address(script, "debug Admindb ", " is down\n"));
        }
        if (pass.probe < 0 && count == 3) {
            emit(with_address(script, "journal 4 administration database ",
                              " down after 3 failed probes"));
        }
        if (step.switch_rcpt_check_off) {
            emit(kDisableJournal);
            emit(kDisable, ShutdownAt::kCommand);
        }
        if (step.recovery) {
            emit(with_address(
                script, "journal 5 administration database ",
                " answering again after " + std::to_string(failures) + " failed probes"));
            emit("journal 5 killing euqutil (administration database recovered)");
            emit(kKillEuqutil, ShutdownAt::kCommand);
        }
        emit(kCheck, ShutdownAt::kCheck);
        const bool ending = shutdown;
        const bool quarantine_recovery = !ending && !pass.quarantine_ok && count <= 2;
        if (quarantine_recovery) {
            for (size_t i = 0; i < pass.failing_quarantines; ++i) {
                emit(std::string("journal 4 quarantine database ") + kFailingQuarantines[i] +
                     " down after 3 failed probes");
            }
            emit(kQuarantineFailingDebug);
            emit("journal 5 killing euqutil (quarantine database failing)");
            emit(kKillEuqutil, ShutdownAt::kCommand);
            emit("journal 5 killing db_maintain (quarantine database failing)");
            emit(kKillDbMaintain, ShutdownAt::kCommand);
        }
        if (step.recovery || quarantine_recovery) {
            for (const std::string& event : restart_events(step.recovery, quarantine_recovery)) {
                emit(event, event == kRestartHang ? ShutdownAt::kRestart : ShutdownAt::kNever);
            }
        }
        if (!ending) {
            emit(kPause, ShutdownAt::kPause);
        }
    }
    return events;
}

bool is_line(const std::string& event) {
    return event.compare(0, 6, "debug ") == 0 || event.compare(0, 8, "journal ") == 0;
}

// After the request: no new pass, and no action except the rest of a
// recovery that the same pass had begun before it.
void check_nothing_new_after_shutdown(const Events& events) {
    size_t at = 0;
    while (at < events.size() && events[at] != kShutdown) {
        ++at;
    }
    if (at == events.size()) {
        return;
    }
    bool recovery_begun = false;
    for (size_t i = at; i-- > 0 && events[i] != kPause;) {
        recovery_begun = recovery_begun || events[i] == kKillEuqutil;
    }
    for (size_t i = at + 1; i < events.size(); ++i) {
        const std::string& event = events[i];
        if (is_line(event)) {
            continue;
        }
        const bool finishes_recovery =
            event == kKillDbMaintain || event == kRestartHang || event == kRestartManager;
        FUZZ_CHECK(event == kCheck || event.compare(0, 6, "probe ") == 0 || event == kPause ||
                   (recovery_begun && finishes_recovery));
        FUZZ_CHECK(event != kPause || i + 1 == events.size());
    }
}

// Once per outage: between two answers of the database, at most one switch.
void check_rcpt_check_off_once_per_outage(const Events& events) {
    int switched = 0;
    for (const std::string& event : events) {
        if (event == "probe 0") {
            switched = 0;
        } else if (event == kDisable) {
            FUZZ_CHECK(++switched <= 1);
        }
    }
}

// One journal line per outage: at most one "down" line between two answers
// of the database, and an "answering again" line only after one.
void check_outage_journalled_once(const Events& events) {
    const std::string down = "journal 4 administration database ";
    const std::string back = "journal 5 administration database ";
    int down_lines = 0;
    bool answered = false;  // the outage ends with the pass
    for (const std::string& event : events) {
        if (event.compare(0, down.size(), down) == 0) {
            FUZZ_CHECK(++down_lines <= 1);
        } else if (event.compare(0, back.size(), back) == 0) {
            FUZZ_CHECK(down_lines == 1 && answered);
        } else if (event == "probe 0") {
            answered = true;
        } else if (event == kKeepAlive && answered) {
            down_lines = 0;
            answered = false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes bytes(data, size);
    const Script script = decode(bytes);
    FuzzEffects effects(script);
    watchdog::supervise(effects);

    FUZZ_CHECK(effects.events == model_events(script));
    check_nothing_new_after_shutdown(effects.events);
    check_rcpt_check_off_once_per_outage(effects.events);
    check_outage_journalled_once(effects.events);
    return 0;
}
