// The supervision loop's passes against a recording fake: which commands,
// restarts, debug lines and journal lines each pass produces from the probe
// results.
#include <gtest/gtest.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db_check.h"
#include "supervision.h"

namespace {

using Events = std::vector<std::string>;

// What the outside world answers in one pass.
struct PassInput {
    int probe = 0;
    bool quarantine_ok = true;
    int manager_pid = 4321;
    bool shutdown_during_probe = false;
    bool shutdown_during_check = false;
    // The quarantine databases that made the check fail.
    std::vector<std::string> failing_dbs = {"10.0.0.7"};
    // Those the check found listed, with their probes' results, and
    // whether it took them (not when its peer list overran).
    std::vector<watchdog::QuarantineProbe> listed_dbs = {};
    bool check_complete = true;
};

class RecordingEffects : public watchdog::WatchdogEffects {
  public:
    std::vector<PassInput> passes;  // one per pass; the loop ends after the last
    // Index of the running pass. Only pause advances it, so a pass that ends early on a shutdown
    // stays on its entry.
    size_t pass = 0;
    std::vector<int> manager_pids_before_passes;  // answers before the first pass
    watchdog::WatchdogSettings settings_to_read;
    bool shutdown = false;
    // Probes and keep-alives are recorded apart from this list, so expected events do not mention
    // them.
    Events events;
    std::vector<std::string> probes;
    int keep_alives = 0;
    // Launches that the launcher skips (too many copies still running).
    std::vector<std::string> skipped_launches;

    bool shutdown_requested() override { return shutdown || pass >= passes.size(); }
    int manager_pid() override {
        if (pass_started_)
            return current().manager_pid;
        const int pid = manager_pids_before_passes.empty() ? 4321 : manager_pids_before_passes[0];
        if (!manager_pids_before_passes.empty()) {
            manager_pids_before_passes.erase(manager_pids_before_passes.begin());
        }
        return pid;
    }
    void start_manager(int action, const watchdog::StartedLine& started) override {
        launch("start_manager " + std::to_string(action), started);
    }
    void read_settings(watchdog::WatchdogSettings& settings) override {
        record("read_settings");
        settings = settings_to_read;
        pass_started_ = true;
    }
    int probe_admindb(const char* address, int port) override {
        probes.push_back(std::string(address) + ":" + std::to_string(port));
        if (current().shutdown_during_probe)
            shutdown = true;
        return current().probe;
    }
    bool check_quarantine(watchdog::QuarantineCheck& check) override {
        record("check_quarantine");
        if (current().shutdown_during_check)
            shutdown = true;
        check.databases = current().listed_dbs;
        check.complete = current().check_complete && !shutdown;
        if (!current().quarantine_ok)
            check.reached_limit = current().failing_dbs;
        return current().quarantine_ok;
    }
    void run_command(watchdog::Command command, const watchdog::StartedLine& started) override {
        launch(std::string("system ") + watchdog::command_row(command).label, started);
    }
    void restart_hang_process(const watchdog::StartedLine& started) override {
        launch("restart_hang_process", started);
    }
    void debug_line(const char* text) override { record(std::string("debug ") + text); }
    void journal(int priority, const char* text) override {
        const char* level = priority == LOG_WARNING  ? "warning"
                            : priority == LOG_NOTICE ? "notice"
                            : priority == LOG_ERR    ? "err"
                                                     : "other";
        record(std::string("journal ") + level + ": " + text);
    }
    void keep_alive() override { ++keep_alives; }
    void pause(unsigned int seconds) override {
        record("pause " + std::to_string(seconds));
        ++pass;
    }

    // For single passes run directly: the next pass's answers.
    void script_one_pass(const PassInput& input) {
        // Only the events and the script position are reset. A shutdown that was raised stays
        // raised, which is why each interrupted pass below has a recorder of its own.
        passes = {input};
        pass = 0;
        pass_started_ = true;
        events.clear();
    }

  private:
    // A launch that starts journals its line first, as the launcher does
    // right after the child was created; a skipped one only says so.
    void launch(const std::string& event, const watchdog::StartedLine& started) {
        // Skipping goes by the full event text, so one command can be skipped while the others
        // still start.
        if (std::find(skipped_launches.begin(), skipped_launches.end(), event) !=
            skipped_launches.end()) {
            record("skipped " + event);
            return;
        }
        // A launch without a journal text is allowed; it leaves just its own event.
        if (started.text != nullptr)
            journal(started.priority, started.text);
        record(event);
    }
    // After the last pass the index is one past the end, so a late question is answered from the
    // first entry. At least one pass has to be scripted.
    const PassInput& current() const { return passes[pass < passes.size() ? pass : 0]; }
    void record(const std::string& event) { events.push_back(event); }
    // False until the settings were read or a single pass was scripted.
    bool pass_started_ = false;
};

// "system " is the recorder's prefix for run_command; the rest has to equal the command table's
// text.
const std::string kDisable = "system /opt/kelp/varo/script/postctl.sh disable rcpt_check";
const std::string kKillEuqutil = "system /usr/bin/killall euqutil";
const std::string kKillDbMaintain = "system /usr/bin/killall db_maintain";
const std::string kCheck = "check_quarantine";
// The wait that closes every pass not cut short by a shutdown.
const std::string kPause = "pause 5";
// The reason texts appear inside the journal lines and are joined by a comma when both apply.
const std::string kRecovered = "administration database recovered";
const std::string kQuarantineFailing = "quarantine database failing";
const std::string kManagerDown =
    "journal warning: manager not running, starting it with S99MANAGER start";
const std::string kDisableJournal =
    "journal notice: recipient check switched off (postctl.sh disable rcpt_check)";

// The two restarts at the end of a pass, with the reason the journal gives.
Events restarts(const std::string& reason) {
    // The hung processes come before the manager. Each debug line precedes the launch, while the
    // journal line is written by the launch itself, so a skipped launch loses the journal line but
    // keeps the debug line. The 1 asks for a restart; the 0 used elsewhere asks for a plain start.
    return {"debug restart_hang_process\n",
            "journal notice: restarting hung processes with rcVaro restart_others_hang (" + reason +
                ")",
            "restart_hang_process",
            "debug restarting varomgr\n",
            "journal notice: restarting manager with S99MANAGER restart (" + reason + ")",
            "start_manager 1"};
}
// Objects at namespace level in one file are initialised from top to bottom, so this has to stay
// below kRecovered.
const Events kRestarts = restarts(kRecovered);

Events quarantine_actions(std::initializer_list<const char*> failing_dbs = {"10.0.0.7"}) {
    Events events;
    // Each failing database gets its own warning, in the order the check reported them.
    for (const char* address : failing_dbs) {
        events.push_back(std::string("journal warning: quarantine database ") + address +
                         " down after 3 failed probes");
    }
    // These follow once, however many databases failed: two failing addresses give two warnings
    // but still one kill of each program.
    const Events actions = {
        "debug set need_restart_hang_process because of euq db\n",
        "journal notice: killing euqutil (quarantine database failing)", kKillEuqutil,
        "journal notice: killing db_maintain (quarantine database failing)", kKillDbMaintain};
    events.insert(events.end(), actions.begin(), actions.end());
    return events;
}
// Built from the kill commands above, so it must stay below them for the same reason of
// initialisation order.
const Events kQuarantineActions = quarantine_actions();

// The number is fixed at 3 because the line is written only in the pass in which the third failure
// turns the database from up to down.
std::string down_journal(const char* address, int port) {
    return "journal warning: administration database " + std::string(address) + ":" +
           std::to_string(port) + " down after 3 failed probes";
}

// The journal lines of a recovery, up to the kill that comes with it.
Events recovery_journal(const char* address, int port, int failures) {
    // A recovery kills euqutil alone, while a quarantine failure also kills db_maintain. The count
    // is that of the whole outage, so it can be greater than 3.
    return {"journal notice: administration database " + std::string(address) + ":" +
                std::to_string(port) + " answering again after " + std::to_string(failures) +
                " failed probes",
            "journal notice: killing euqutil (administration database recovered)", kKillEuqutil};
}

watchdog::WatchdogSettings make_settings(const char* address, int port, const char* ldap_host) {
    watchdog::WatchdogSettings settings;
    // strncpy fills the rest of the given length with zeros, so the short texts used here are
    // terminated.
    strncpy(settings.address, address, sizeof(settings.address) - 1);
    settings.port = port;
    strncpy(settings.ldap_host, ldap_host, sizeof(settings.ldap_host) - 1);
    return settings;
}

// The line appears in every pass that probes, whatever the result, and shows the raw result. The
// final newline belongs to the debug text; journal lines have none.
std::string connect_line(const char* address, int port, int result) {
    char text[600];
    snprintf(text, sizeof(text), "debug connect to %s:%d, returned %d\n", address, port, result);
    return text;
}

// Flattens the parts in order, so that a row can mix fixed events with the lists built above.
Events join(std::initializer_list<Events> parts) {
    Events all;
    for (const Events& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One pass with what it must record and the state it must leave behind. The event list is compared
// as a whole, so an extra or misplaced event fails the row as well.
struct PassRow {
    const char* name;
    PassInput input;
    Events expected;
    int fail_count_after;
    bool up_after;
};

// Runs the rows as consecutive passes over one loop state.
void run_rows(const watchdog::WatchdogSettings& settings, const std::vector<PassRow>& rows,
              watchdog::LoopState state = {}) {
    // One recorder and one loop state serve all the rows, so a row's expected count depends on the
    // rows before it. Adding, removing or moving a row changes what the later ones must expect.
    RecordingEffects effects;
    for (const PassRow& row : rows) {
        SCOPED_TRACE(row.name);
        effects.script_one_pass(row.input);
        // Works on this function's own copy of the state, so a starting state can be reused by the
        // caller.
        watchdog::run_pass(effects, settings, state);
        EXPECT_EQ(effects.events, row.expected);
        EXPECT_EQ(state.admindb_fail_count, row.fail_count_after);
        EXPECT_EQ(state.admindb_up, row.up_after);
    }
}

// The database goes down at the third failure in a row. Two failures and an answer, as in passes 2
// to 4, bring the count back to 0 without any action, and a second outage is handled just like the
// first.
TEST(SupervisionPass, OutageOfTheAdmindbThatIsAlsoTheLdapHost) {
    const auto settings = make_settings("10.0.0.5", 5432, "10.0.0.5");
    // Also fits the first two failures, since below the threshold a failed pass differs from a
    // good one only in the result shown.
    const auto up = [](int result) {
        return Events{connect_line("10.0.0.5", 5432, result), kCheck, kPause};
    };
    // The later passes of an outage: the debug line repeats each time, while the journal line and
    // the switched-off check belong to the third failure alone.
    const Events down = {connect_line("10.0.0.5", 5432, -1),
                         "debug Admindb 10.0.0.5:5432 is down\n", kCheck, kPause};
    const Events down_disable = {connect_line("10.0.0.5", 5432, -1),
                                 "debug Admindb 10.0.0.5:5432 is down\n",
                                 down_journal("10.0.0.5", 5432),
                                 kDisableJournal,
                                 kDisable,
                                 kCheck,
                                 kPause};
    // The kill comes before the quarantine check and the restarts after it, so that one pair of
    // restarts can cover what both steps found.
    const auto recovery = [](int failures) {
        return join({{connect_line("10.0.0.5", 5432, 0)},
                     recovery_journal("10.0.0.5", 5432, failures),
                     {kCheck},
                     kRestarts,
                     {kPause}});
    };
    // Passes 7, 8 and 9 bring the count to 3, 4 and 5, hence the 5 in the journal line of pass 10.
    // The second outage ends right after its third failure, so pass 15 reports 3.
    run_rows(settings,
             {
                 {"pass 1", {0}, up(0), 0, true},
                 {"pass 2", {-1}, up(-1), 1, true},
                 {"pass 3", {-1}, up(-1), 2, true},
                 {"pass 4, two failures then an answer only reset the count", {0}, up(0), 0, true},
                 {"pass 5", {-1}, up(-1), 1, true},
                 {"pass 6", {-1}, up(-1), 2, true},
                 {"pass 7", {-1}, down_disable, 3, false},
                 {"pass 8", {-1}, down, 4, false},
                 {"pass 9, quarantine failure ignored", {-1, false}, down, 5, false},
                 {"pass 10", {0}, recovery(5), 0, true},
                 {"pass 11", {0}, up(0), 0, true},
                 {"pass 12", {-1}, up(-1), 1, true},
                 {"pass 13", {-1}, up(-1), 2, true},
                 {"pass 14", {-1}, down_disable, 3, false},
                 {"pass 15", {0}, recovery(3), 0, true},
             });
}

TEST(SupervisionPass, RecipientCheckIsSwitchedOffOnlyForTheSameNonLoopbackHost) {
    struct {
        const char* name;
        const char* address;
        const char* ldap_host;
        // True needs two equal texts that are not the loopback address. The comparison is exact,
        // so letter case, a trailing blank or a mere prefix makes the hosts different, and two
        // empty settings are equal.
        bool switched_off;
    } cases[] = {
        {"same host", "10.0.0.5", "10.0.0.5", true},
        {"other host", "10.0.0.5", "10.0.0.6", false},
        {"loopback", "127.0.0.1", "127.0.0.1", false},
        {"both settings missing", "", "", true},
        {"letter case differs", "dbhost", "DBHOST", false},
        {"trailing blank", "10.0.0.5", "10.0.0.5 ", false},
        {"ldap host is a prefix", "10.0.0.55", "10.0.0.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = make_settings(c.address, 5432, c.ldap_host);
        RecordingEffects effects;
        watchdog::LoopState state;
        // Totals over all six passes; the recorder's events are cleared before each pass, so they
        // have to be added up here.
        int disables = 0;
        int disable_lines = 0;
        int down_lines = 0;
        const auto count = [&](const std::string& event) {
            return static_cast<int>(
                std::count(effects.events.begin(), effects.events.end(), event));
        };
        // The third pass crosses the threshold, and the three after it show that nothing is done
        // twice during one outage.
        for (int pass = 1; pass <= 6; ++pass) {
            effects.script_one_pass({-1});
            watchdog::run_pass(effects, settings, state);
            disables += count(kDisable);
            disable_lines += count(kDisableJournal);
            down_lines += count(down_journal(c.address, 5432));
            // Checked at this point as well, so that a switch made too late, in passes 4 to 6,
            // would not go unnoticed.
            if (pass == 3) {
                EXPECT_EQ(disables, c.switched_off ? 1 : 0);
            }
        }
        EXPECT_EQ(disables, c.switched_off ? 1 : 0);
        // The journal says what was done, and names the outage once.
        EXPECT_EQ(disable_lines, disables);
        // The outage is journalled once even where the recipient check stays on.
        EXPECT_EQ(down_lines, 1);
        // The recovery actions do not depend on the hosts.
        effects.script_one_pass({0});
        watchdog::run_pass(effects, settings, state);
        // Six failed passes came before, so the recovery reports 6. The events are the same in
        // every row, also where nothing had been switched off.
        EXPECT_EQ(effects.events, join({{connect_line(c.address, 5432, 0)},
                                        recovery_journal(c.address, 5432, 6),
                                        {kCheck},
                                        kRestarts,
                                        {kPause}}));
    }
}

TEST(SupervisionPass, QuarantineFailuresAreActedOnOnlyWhileTheAdmindbIsUp) {
    // The LDAP host differs on purpose: the recipient check stays out of the outage rows and only
    // the quarantine handling varies.
    const auto settings = make_settings("10.0.0.5", 5432, "10.0.0.6");
    const std::string ok = connect_line("10.0.0.5", 5432, 0);
    const std::string failed = connect_line("10.0.0.5", 5432, -1);
    const std::string down = "debug Admindb 10.0.0.5:5432 is down\n";
    const Events quiet = {ok, kCheck, kPause};
    // A failed check is acted on in every pass that reports one; the loop does not remember that
    // it already did so in the pass before.
    const Events acted =
        join({{ok, kCheck}, kQuarantineActions, restarts(kQuarantineFailing), {kPause}});
    // The addresses are not in sorted order, which shows that the warnings keep the order of the
    // check.
    PassInput two_failing{0, false};
    two_failing.failing_dbs = {"10.0.0.8", "10.0.0.7"};
    // The database still counts as up at its second failure, so the quarantine result is acted on
    // there; from the third failure on the check runs but its result is ignored. The recovery pass
    // counts as up again, so both causes meet in it and lead to one pair of restarts with both
    // reasons.
    run_rows(
        settings,
        {
            {"pass 1", {0, true}, quiet, 0, true},
            {"pass 2", {0, true}, quiet, 0, true},
            {"pass 3, check false", {0, false}, acted, 0, true},
            {"pass 6, check false", {0, false}, acted, 0, true},
            {"two databases at their third failure together", two_failing,
             join({{ok, kCheck},
                   quarantine_actions({"10.0.0.8", "10.0.0.7"}),
                   restarts(kQuarantineFailing),
                   {kPause}}),
             0, true},
            {"failing 1", {-1, true}, {failed, kCheck, kPause}, 1, true},
            {"failing 2, check false while still up",
             {-1, false},
             join({{failed, kCheck}, kQuarantineActions, restarts(kQuarantineFailing), {kPause}}),
             2,
             true},
            {"down",
             {-1, true},
             {failed, down, down_journal("10.0.0.5", 5432), kCheck, kPause},
             3,
             false},
            {"down, check false ignored", {-1, false}, {failed, down, kCheck, kPause}, 4, false},
            {"recovery with check false",
             {0, false},
             join({{ok},
                   recovery_journal("10.0.0.5", 5432, 4),
                   {kCheck},
                   kQuarantineActions,
                   restarts(kRecovered + ", " + kQuarantineFailing),
                   {kPause}}),
             0,
             true},
        });
}

// Results 1 and 2 say nothing about the database: they neither raise the count nor reset it.
// Failures on either side of them still add up, so the count runs 1, 1, 2, 2, 3 and the outage
// begins at the third real failure.
TEST(SupervisionPass, ProbeWithoutVerdictChangesNothing) {
    const auto settings = make_settings("10.0.0.5", 5432, "10.0.0.5");
    const std::string down = "debug Admindb 10.0.0.5:5432 is down\n";
    // In the last row the database stays down with its count at 3. The quarantine check still runs
    // but is ignored, and the debug line about the outage is left out because no new failure was
    // found.
    run_rows(settings,
             {
                 {"failing 1", {-1}, {connect_line("10.0.0.5", 5432, -1), kCheck, kPause}, 1, true},
                 {"no socket", {1}, {connect_line("10.0.0.5", 5432, 1), kCheck, kPause}, 1, true},
                 {"failing 2", {-1}, {connect_line("10.0.0.5", 5432, -1), kCheck, kPause}, 2, true},
                 {"no non-blocking mode",
                  {2},
                  {connect_line("10.0.0.5", 5432, 2), kCheck, kPause},
                  2,
                  true},
                 {"failing 3",
                  {-1},
                  {connect_line("10.0.0.5", 5432, -1), down, down_journal("10.0.0.5", 5432),
                   kDisableJournal, kDisable, kCheck, kPause},
                  3,
                  false},
                 {"no socket while down, check false ignored",
                  {1, false},
                  {connect_line("10.0.0.5", 5432, 1), kCheck, kPause},
                  3,
                  false},
             });
}

TEST(SupervisionPass, ShutdownDuringAProbeEndsThePassWithoutActing) {
    const auto settings = make_settings("10.0.0.5", 5432, "10.0.0.5");
    // The result of a probe that was cut off by the shutdown; it must not count as a failure.
    const int interrupted = watchdog::kProbeInterrupted;
    PassInput during_admin_probe{interrupted};
    during_admin_probe.shutdown_during_probe = true;
    // The check reports a failure, but with the shutdown requested that result may only come from
    // the interruption, so no quarantine action is expected.
    PassInput during_check{0, false};
    during_check.shutdown_during_check = true;
    // A failure that would be the third one, returned while a shutdown is requested. The count
    // stays at 2 and the database stays up, so no switch-off is launched on the way out.
    PassInput failing_then_shutdown{-1};
    failing_then_shutdown.shutdown_during_probe = true;
    // Starts in the middle of an outage: five failures counted and the database marked as down.
    const watchdog::LoopState down{5, false};
    // The connect line is still recorded, then the pass ends: no quarantine check, no pause and no
    // change of state.
    run_rows(settings,
             {{"admindb down, shutdown during its probe",
               during_admin_probe,
               {connect_line("10.0.0.5", 5432, interrupted)},
               5,
               false}},
             down);
    run_rows(settings,
             {{"third failure found with shutdown requested",
               failing_then_shutdown,
               {connect_line("10.0.0.5", 5432, -1)},
               2,
               true}},
             {2, true});
    // The database answered before the shutdown came, so the pass gets as far as the quarantine
    // check, then stops without acting and without the pause.
    run_rows(settings, {{"shutdown during the quarantine check",
                         during_check,
                         {connect_line("10.0.0.5", 5432, 0), kCheck},
                         0,
                         true}});
    // The database's answer is a real verdict: its recovery is carried through,
    // while the interrupted quarantine check adds nothing.
    run_rows(settings,
             {{"recovery, then shutdown during the quarantine check", during_check,
               join({{connect_line("10.0.0.5", 5432, 0)},
                     recovery_journal("10.0.0.5", 5432, 5),
                     {kCheck},
                     kRestarts}),
               0, true}},
             down);
}

TEST(SupervisionPass, ManagerNotRunningIsStartedFirst) {
    const auto settings = make_settings("10.0.0.5", 5432, "10.0.0.5");
    // Both values have to count as not running, not just 0.
    for (int pid : {0, -1}) {
        SCOPED_TRACE(pid);
        PassInput input{0};
        input.manager_pid = pid;
        // Starting the manager does not end the pass: the probe, the quarantine check and the
        // pause follow as usual, and the failure count is not touched.
        run_rows(
            settings,
            {{"manager down",
              input,
              {kManagerDown, "start_manager 0", connect_line("10.0.0.5", 5432, 0), kCheck, kPause},
              0,
              true}});
    }
}

TEST(Supervise, ManagerCheckAndSettingsBeforeThePassesUntilShutdown) {
    struct {
        const char* name;
        // Used up by the manager check before the first pass. Inside the passes the manager runs
        // by default, so the start in the third row can only come from that first check.
        std::vector<int> pids_before;
        std::vector<PassInput> passes;
        // Even then the manager is checked, and started if it is down, and the settings are read;
        // just the passes are left out.
        bool shutdown_at_entry;
        Events expected;
    } cases[] = {
        {"shutdown already requested, manager running", {4321}, {{0}}, true, {"read_settings"}},
        {"shutdown already requested, manager down",
         {0},
         {{0}},
         true,
         {kManagerDown, "start_manager 0", "read_settings"}},
        {"two passes",
         {-1},
         {{0}, {-1}},
         false,
         {kManagerDown, "start_manager 0", "read_settings", connect_line("10.0.0.5", 5432, 0),
          kCheck, kPause, connect_line("10.0.0.5", 5432, -1), kCheck, kPause}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEffects effects;
        effects.manager_pids_before_passes = c.pids_before;
        effects.passes = c.passes;
        // Set before the loop starts. In the other row the loop ends because the recorder runs out
        // of passes.
        effects.shutdown = c.shutdown_at_entry;
        effects.settings_to_read = make_settings("10.0.0.5", 5432, "10.0.0.5");
        watchdog::supervise(effects);
        EXPECT_EQ(effects.events, c.expected);
        // Every pass tells the service manager it is alive, before anything
        // in it may wait.
        EXPECT_EQ(effects.keep_alives, c.shutdown_at_entry ? 0 : static_cast<int>(c.passes.size()));
    }
}

TEST(Supervise, ProbesTheAddressAndPortReadOnce) {
    RecordingEffects effects;
    effects.passes = {{-1}, {-1}, {-1}};
    // An empty address and port 0 reach the probe unchanged; no default is put in their place.
    effects.settings_to_read = make_settings("", 0, "");
    watchdog::supervise(effects);
    EXPECT_EQ(effects.probes, (std::vector<std::string>{":0", ":0", ":0"}));
    // Both settings missing: they compare equal, so the third pass switches
    // the recipient check off.
    EXPECT_EQ(std::count(effects.events.begin(), effects.events.end(), kDisable), 1);
}

TEST(SupervisionPass, ASkippedLaunchIsNotJournalledAsDone) {
    const auto settings = make_settings("10.0.0.5", 5432, "10.0.0.5");
    struct {
        const char* name;
        PassInput input;
        // The state before the pass: {3, false} is an outage ready to recover, {2, true} is one
        // failure short of an outage, and {0, true} is normal running.
        watchdog::LoopState state;
        // Event texts as the recorder builds them, which have to match in full to be skipped.
        std::vector<std::string> skipped;
        Events expected;
    } const cases[] = {
        {"recovery: the kill and the hung-process restart skipped",
         {0},
         {3, false},
         {kKillEuqutil, "restart_hang_process"},
         {connect_line("10.0.0.5", 5432, 0),
          "journal notice: administration database 10.0.0.5:5432 answering again after 3 failed "
          "probes",
          "skipped " + kKillEuqutil, kCheck, "debug restart_hang_process\n",
          "skipped restart_hang_process", "debug restarting varomgr\n",
          "journal notice: restarting manager with S99MANAGER restart (" + kRecovered + ")",
          "start_manager 1", kPause}},
        {"outage: the recipient check's switch skipped",
         {-1},
         {2, true},
         {kDisable},
         {connect_line("10.0.0.5", 5432, -1), "debug Admindb 10.0.0.5:5432 is down\n",
          down_journal("10.0.0.5", 5432), "skipped " + kDisable, kCheck, kPause}},
        {"quarantine failure: both kills and the manager restart skipped",
         {0, false},
         {0, true},
         {kKillEuqutil, kKillDbMaintain, "start_manager 1"},
         {connect_line("10.0.0.5", 5432, 0), kCheck,
          "journal warning: quarantine database 10.0.0.7 down after 3 failed probes",
          "debug set need_restart_hang_process because of euq db\n", "skipped " + kKillEuqutil,
          "skipped " + kKillDbMaintain, "debug restart_hang_process\n",
          "journal notice: restarting hung processes with rcVaro restart_others_hang (" +
              kQuarantineFailing + ")",
          "restart_hang_process", "debug restarting varomgr\n", "skipped start_manager 1", kPause}},
    };
    // A skipped launch loses its "journal notice" line, but the steps after it still run: with
    // both kills skipped, the hung processes are restarted all the same. Lines that state a
    // finding, such as a database being down, do not depend on any launch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEffects effects;
        effects.skipped_launches = c.skipped;
        effects.script_one_pass(c.input);
        // The rows are const and run_pass changes the state, so it works on a copy.
        watchdog::LoopState state = c.state;
        watchdog::run_pass(effects, settings, state);
        EXPECT_EQ(effects.events, c.expected);
    }
}

}  // namespace

namespace {

// The loop's view as the operator gets it: what goes out after each action
// and at the end of each pass ("+" when the pass changed what it shows).
class ViewRecordingEffects : public RecordingEffects {
  public:
    Events published;

    time_t wall_time() override { return 3 * 3600; }  // 03:00:00 UTC
    void publish(const watchdog::WatchdogSnapshot& view, bool pass_end, bool changed) override {
        std::string line =
            std::string(pass_end ? "end" : "action") + (changed ? "+" : "") + " pass " +
            std::to_string(view.passes) + " pid " + std::to_string(view.manager_pid) + " starts " +
            std::to_string(view.manager_starts_not_running) + "/" +
            std::to_string(view.manager_starts_restarted) + " admin " + view.admindb_address + ":" +
            std::to_string(view.admindb_port) + " " + std::to_string(view.admindb_failing_passes) +
            (view.admindb_down ? " down" : "") + (view.rcpt_check_off ? " rcpt-off" : "") +
            " listed " + std::to_string(view.quarantine.listed);
        for (std::size_t i = 0; i < view.quarantine.kept_count; ++i) {
            line += std::string(" ") + view.quarantine.kept[i].address + "=" +
                    std::to_string(view.quarantine.kept[i].failing_passes);
        }
        line += " actions " + std::to_string(view.recovery_actions) + " last '" + view.last_action +
                "'";
        published.push_back(line);
        // Made for the time it is shown at.
        EXPECT_EQ(view.shown_at, wall_time());
    }
};

struct ViewRow {
    const char* name;
    PassInput input;
    Events published;
};

PassInput quarantine_pass(bool ok, std::vector<watchdog::QuarantineProbe> listed) {
    PassInput input{0, ok};
    input.listed_dbs = std::move(listed);
    return input;
}

}  // namespace

TEST(SupervisionView, FollowsTheManagerTheDatabasesAndTheActionsPassByPass) {
    const auto settings = make_settings("10.0.0.5", 5432, "10.0.0.5");
    PassInput manager_gone{0};
    manager_gone.manager_pid = 0;
    const std::string admin = " admin 10.0.0.5:5432 ";
    const std::string rcpt_off =
        " down rcpt-off listed 0 actions 0 last 'switched the recipient "
        "check off'";
    const std::string back = "0 rcpt-off listed 0 actions ";
    const std::string failing = "0 rcpt-off listed 2 10.0.0.9=1 10.0.0.7=3 actions ";
    const std::string restarted = " last 'started manager (not running)'";
    const std::string quarantine_restarted =
        " actions 7 last 'restarted manager (quarantine database failing)'";
    PassInput overran = quarantine_pass(true, {});
    overran.check_complete = false;
    const std::vector<ViewRow> rows = {
        {"a first pass: all is new",
         {0},
         {"end+ pass 1 pid 4321 starts 0/0" + admin + "0 listed 0 actions 0 last ''"}},
        {"the same again: nothing changed",
         {0},
         {"end pass 2 pid 4321 starts 0/0" + admin + "0 listed 0 actions 0 last ''"}},
        {"the admin db failing once",
         {-1},
         {"end+ pass 3 pid 4321 starts 0/0" + admin + "1 listed 0 actions 0 last ''"}},
        {"twice",
         {-1},
         {"end+ pass 4 pid 4321 starts 0/0" + admin + "2 listed 0 actions 0 last ''"}},
        {"down at the third: the recipient check switched off, shown at once",
         {-1},
         {"action+ pass 5 pid 4321 starts 0/0" + admin + "3" + rcpt_off,
          "end+ pass 5 pid 4321 starts 0/0" + admin + "3" + rcpt_off}},
        {"back: reachable from the first of the recovery's actions",
         {0},
         {"action+ pass 6 pid 4321 starts 0/0" + admin + back +
              "1 last 'killing euqutil (administration database recovered)'",
          "action+ pass 6 pid 4321 starts 0/0" + admin + back +
              "2 last 'restarted hung processes (administration database recovered)'",
          "action+ pass 6 pid 4321 starts 0/1" + admin + back +
              "3 last 'restarted manager (administration database recovered)'",
          "end+ pass 6 pid 4321 starts 0/1" + admin + back +
              "3 last 'restarted manager (administration database recovered)'"}},
        {"the manager gone: started",
         manager_gone,
         {"action+ pass 7 pid 0 starts 1/1" + admin + back + "3" + restarted,
          "end+ pass 7 pid 0 starts 1/1" + admin + back + "3" + restarted}},
        {"two quarantine dbs failing",
         quarantine_pass(true, {{"10.0.0.9", true}, {"10.0.0.7", true}}),
         {"end+ pass 8 pid 4321 starts 1/1" + admin +
          "0 rcpt-off listed 2 10.0.0.9=1 10.0.0.7=1 actions 3" + restarted}},
        {"one of them answering",
         quarantine_pass(true, {{"10.0.0.9", false}, {"10.0.0.7", true}}),
         {"end+ pass 9 pid 4321 starts 1/1" + admin +
          "0 rcpt-off listed 2 10.0.0.9=0 10.0.0.7=2 actions 3" + restarted}},
        {"the other at its third failure",
         quarantine_pass(false, {{"10.0.0.9", true}, {"10.0.0.7", true}}),
         {"action+ pass 10 pid 4321 starts 1/1" + admin + failing +
              "4 last 'killing euqutil (quarantine database failing)'",
          "action+ pass 10 pid 4321 starts 1/1" + admin + failing +
              "5 last 'killing db_maintain (quarantine database failing)'",
          "action+ pass 10 pid 4321 starts 1/1" + admin + failing +
              "6 last 'restarted hung processes (quarantine database failing)'",
          "action+ pass 10 pid 4321 starts 1/2" + admin + failing +
              "7 last 'restarted manager (quarantine database failing)'",
          "end+ pass 10 pid 4321 starts 1/2" + admin + failing +
              "7 last 'restarted manager (quarantine database failing)'"}},
        {"counted on past the check's limit",
         quarantine_pass(true, {{"10.0.0.9", true}, {"10.0.0.7", true}}),
         {"end+ pass 11 pid 4321 starts 1/2" + admin + "0 rcpt-off listed 2 10.0.0.9=2 10.0.0.7=4" +
          quarantine_restarted}},
        {"a check without probes (its peer list overran) changes nothing",
         overran,
         {"end pass 12 pid 4321 starts 1/2" + admin + "0 rcpt-off listed 2 10.0.0.9=2 10.0.0.7=4" +
          quarantine_restarted}},
        {"one no longer listed, the other answering",
         quarantine_pass(true, {{"10.0.0.7", false}}),
         {"end+ pass 13 pid 4321 starts 1/2" + admin + "0 rcpt-off listed 1 10.0.0.7=0" +
          quarantine_restarted}},
    };
    ViewRecordingEffects effects;
    watchdog::LoopState state;
    for (const ViewRow& row : rows) {
        SCOPED_TRACE(row.name);
        effects.script_one_pass(row.input);
        effects.published.clear();
        watchdog::run_pass(effects, settings, state);
        EXPECT_EQ(effects.published, row.published);
    }
}
