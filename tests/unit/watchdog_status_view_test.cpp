// The operator's view: snapshots of the watchdog's state and the status line
// and metrics text each gives, and the metrics read back by the Prometheus
// client's own parser where it is installed.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "prometheus_parser.h"
#include "status_view.h"
#include "test_support.h"

namespace watchdog {
namespace {

// 2024-03-01 in UTC; the table's lines are made with gmtime_r.
constexpr time_t kAt031207 = 1709262727;
constexpr time_t kAt032045 = 1709263245;
constexpr time_t kAt032550 = 1709263550;
constexpr time_t kDay = 24 * 3600;

const char kRecoveredAction[] = "restarted manager (administration database recovered)";

// A manager restarted after an outage, one of two quarantine databases
// failing.
WatchdogSnapshot rich_snapshot() {
    WatchdogSnapshot snapshot;
    snapshot.passes = 42;
    snapshot.last_pass_end = kAt032550;
    snapshot.shown_at = kAt032550;
    snapshot.manager_pid = 812;
    snapshot.manager_starts_not_running = 1;
    snapshot.manager_starts_restarted = 2;
    snapshot.last_manager_start = kAt032045;
    set_text(snapshot.admindb_address, "10.0.0.5");
    snapshot.admindb_port = 5432;
    add_quarantine_db(snapshot.quarantine, "10.0.0.8", 0);
    add_quarantine_db(snapshot.quarantine, "10.0.0.9", 2);
    set_last_action(snapshot, kAt032045, kRecoveredAction);
    snapshot.recovery_actions = 5;
    snapshot.bound_overruns[overrun_slot(Command::kPeerList)] = 4;
    snapshot.bound_overruns[kManagerScriptSlot] = 1;
    snapshot.journal_lines_lost = 0;
    snapshot.metrics_writes_skipped = 7;
    return snapshot;
}

using Change = std::function<void(WatchdogSnapshot&)>;

struct ViewRow {
    const char* name;
    Change change;
    std::string expected;
};

const std::string kManagerRunning =
    "pass 42: manager running (pid 812, started 03:20:45, 3 starts)";
const std::string kAdmindbReachable = "; admin db 10.0.0.5:5432 reachable";
const std::string kOneQuarantineFailing = "; 2 quarantine dbs listed, 10.0.0.9 failing 2 passes";
const std::string kLastAction =
    "; last action 03:20:45 restarted manager (administration database recovered)";

// 10.0.1.1 failing 1 pass, 10.0.1.2 failing 2, ...
void list_failing(WatchdogSnapshot& snapshot, int count) {
    begin_quarantine_list(snapshot.quarantine);
    for (int i = 1; i <= count; ++i)
        add_quarantine_db(snapshot.quarantine, ("10.0.1." + std::to_string(i)).c_str(), i);
}

const std::string kLongAddress(60, 'a');

void three_long_failing(WatchdogSnapshot& snapshot) {
    begin_quarantine_list(snapshot.quarantine);
    for (const char* first : {"b", "c", "d"})
        add_quarantine_db(snapshot.quarantine, (first + kLongAddress).c_str(), 3);
}

const std::string kThreeLongFailing = "; 3 quarantine dbs listed, b" + kLongAddress +
                                      " failing 3 passes, c" + kLongAddress +
                                      " failing 3 passes, d" + kLongAddress + " failing 3 passes";

TEST(StatusViewTest, StatusLine) {
    const ViewRow rows[] = {
        {"running, all reachable", [](WatchdogSnapshot&) {},
         kManagerRunning + kAdmindbReachable + kOneQuarantineFailing + kLastAction},
        {"not running, never started by the watchdog",
         [](WatchdogSnapshot& s) {
             s.manager_pid = 0;
             s.manager_starts_not_running = s.manager_starts_restarted = 0;
             s.last_manager_start = 0;
         },
         "pass 42: manager not running (0 starts)" + kAdmindbReachable + kOneQuarantineFailing +
             kLastAction},
        {"not running after one start",
         [](WatchdogSnapshot& s) {
             s.manager_pid = -1;
             s.manager_starts_restarted = 0;
         },
         "pass 42: manager not running (last started 03:20:45, 1 start)" + kAdmindbReachable +
             kOneQuarantineFailing + kLastAction},
        {"before the first pass: the settings not read yet",
         [](WatchdogSnapshot& s) {
             s.admindb_address[0] = '\0';
             s.admindb_port = 0;
         },
         kManagerRunning + "; admin db not read yet" + kOneQuarantineFailing + kLastAction},
        {"admin db failing, not yet down",
         [](WatchdogSnapshot& s) { s.admindb_failing_passes = 1; },
         kManagerRunning + "; admin db 10.0.0.5:5432 failing 1 pass" + kOneQuarantineFailing +
             kLastAction},
        {"admin db down, recipient check off",
         [](WatchdogSnapshot& s) {
             s.admindb_failing_passes = 41;
             s.admindb_down = true;
             s.rcpt_check_off = true;
             s.rcpt_check_off_since = kAt031207;
         },
         kManagerRunning +
             "; admin db 10.0.0.5:5432 down (failing 41 passes); recipient check off since "
             "03:12:07" +
             kOneQuarantineFailing + kLastAction},
        {"recipient check off at a time not known",
         [](WatchdogSnapshot& s) { s.rcpt_check_off = true; },
         kManagerRunning + kAdmindbReachable + "; recipient check off" + kOneQuarantineFailing +
             kLastAction},
        {"more failing than kept", [](WatchdogSnapshot& s) { list_failing(s, 20); },
         kManagerRunning + kAdmindbReachable +
             "; 20 quarantine dbs listed, 10.0.1.1 failing 1 pass, 10.0.1.2 failing 2 passes, "
             "10.0.1.3 failing 3 passes, 17 more failing" +
             kLastAction},
        {"failing ones past the reachable ones named, the rest counted",
         [](WatchdogSnapshot& s) {
             begin_quarantine_list(s.quarantine);
             for (int i = 1; i <= 20; ++i) {
                 add_quarantine_db(s.quarantine, ("10.0.2." + std::to_string(i)).c_str(),
                                   i % 5 == 0 ? i : 0);
             }
         },
         kManagerRunning + kAdmindbReachable +
             "; 20 quarantine dbs listed, 10.0.2.5 failing 5 passes, 10.0.2.10 failing 10 passes, "
             "10.0.2.15 failing 15 passes, 1 more failing" +
             kLastAction},
        {"all listed ones reachable",
         [](WatchdogSnapshot& s) {
             list_failing(s, 18);
             begin_quarantine_list(s.quarantine);
             add_quarantine_db(s.quarantine, "10.0.0.9", 0);
         },
         kManagerRunning + kAdmindbReachable + "; 1 quarantine db listed" + kLastAction},
        {"a start yesterday carries its date",
         [](WatchdogSnapshot& s) { s.last_manager_start = kAt032045 - kDay; },
         "pass 42: manager running (pid 812, started 2024-02-29 03:20:45, 3 starts)" +
             kAdmindbReachable + kOneQuarantineFailing + kLastAction},
        {"the recipient check off since two days",
         [](WatchdogSnapshot& s) {
             s.rcpt_check_off = true;
             s.rcpt_check_off_since = kAt031207 - 2 * kDay;
         },
         kManagerRunning + kAdmindbReachable + "; recipient check off since 2024-02-28 03:12:07" +
             kOneQuarantineFailing + kLastAction},
        {"shown the next day, every time has its date",
         [](WatchdogSnapshot& s) { s.shown_at += kDay; },
         "pass 42: manager running (pid 812, started 2024-03-01 03:20:45, 3 starts)" +
             kAdmindbReachable + kOneQuarantineFailing +
             "; last action 2024-03-01 03:20:45 restarted manager (administration database "
             "recovered)"},
        {"a time later on the day shown has no date",
         [](WatchdogSnapshot& s) { s.shown_at = kAt032045 - 1; },
         kManagerRunning + kAdmindbReachable + kOneQuarantineFailing + kLastAction},
        {"the day is the calendar's: a few hours later, but the next day",
         [](WatchdogSnapshot& s) { s.shown_at = kAt032045 - 3 * 3600 - 20 * 60 - 46; },
         "pass 42: manager running (pid 812, started 2024-03-01 03:20:45, 3 starts)" +
             kAdmindbReachable + kOneQuarantineFailing +
             "; last action 2024-03-01 03:20:45 restarted manager (administration database "
             "recovered)"},
        {"waiting for the manager's script",
         [](WatchdogSnapshot& s) {
             s.waiting_slot = kManagerScriptSlot;
             s.waiting_since = kAt032045;
         },
         "pass 42: waiting for S99MANAGER since 03:20:45; manager running (pid 812, started "
         "03:20:45, 3 starts)" +
             kAdmindbReachable + kOneQuarantineFailing + kLastAction},
        {"waiting for the peer list since yesterday",
         [](WatchdogSnapshot& s) {
             s.waiting_slot = overrun_slot(Command::kPeerList);
             s.waiting_since = kAt032550 - kDay;
         },
         "pass 42: waiting for peer_list since 2024-02-29 03:25:50; manager running (pid 812, "
         "started 03:20:45, 3 starts)" +
             kAdmindbReachable + kOneQuarantineFailing + kLastAction},
        {"waiting since a time not known",
         [](WatchdogSnapshot& s) { s.waiting_slot = kRcVaroSlot; },
         "pass 42: waiting for rcVaro; manager running (pid 812, started 03:20:45, 3 starts)" +
             kAdmindbReachable + kOneQuarantineFailing + kLastAction},
        {"a waiting slot that is no slot: no wait",
         [](WatchdogSnapshot& s) {
             s.waiting_slot = static_cast<int>(kBoundOverrunSlots);
             s.waiting_since = kAt032045;
         },
         kManagerRunning + kAdmindbReachable + kOneQuarantineFailing + kLastAction},
        {"stopped", [](WatchdogSnapshot& s) { s.running = false; },
         "pass 42: watchdog stopped; manager running (pid 812, started 03:20:45, 3 starts)" +
             kAdmindbReachable + kOneQuarantineFailing + kLastAction},
        {"stopped during a wait",
         [](WatchdogSnapshot& s) {
             s.running = false;
             s.waiting_slot = overrun_slot(Command::kKillEuqutil);
             s.waiting_since = kAt032550;
         },
         "pass 42: watchdog stopped; waiting for killall_euqutil since 03:25:50; manager running "
         "(pid 812, started 03:20:45, 3 starts)" +
             kAdmindbReachable + kOneQuarantineFailing + kLastAction},
        {"no action yet, journal lines lost",
         [](WatchdogSnapshot& s) {
             set_last_action(s, 0, "");
             s.journal_lines_lost = 3;
         },
         kManagerRunning + kAdmindbReachable + kOneQuarantineFailing +
             "; no action yet, 3 journal lines lost"},
        {"control characters and other bytes shown as '?'",
         [](WatchdogSnapshot& s) {
             set_text(s.admindb_address, "10.0.0.5\nx");
             set_last_action(s, kAt032045, "killed\r\tq\xc3\xa9");
         },
         kManagerRunning + "; admin db 10.0.0.5?x:5432 reachable" + kOneQuarantineFailing +
             "; last action 03:20:45 killed??q??"},
        // 400 characters: the action's text makes up the rest.
        {"exactly at the bound",
         [](WatchdogSnapshot& s) {
             three_long_failing(s);
             set_last_action(s, 0, std::string(25, 'x').c_str());
         },
         kManagerRunning + kAdmindbReachable + kThreeLongFailing + "; last action " +
             std::string(25, 'x')},
        {"one over, cut after the last whole word",
         [](WatchdogSnapshot& s) {
             three_long_failing(s);
             set_last_action(s, 0, std::string(26, 'x').c_str());
         },
         kManagerRunning + kAdmindbReachable + kThreeLongFailing + "; last action..."},
        // The longest address text moves the third quarantine address across
        // the bound.
        {"cut before an address, without the comma before it",
         [](WatchdogSnapshot& s) {
             set_text(s.admindb_address, std::string(63, 'e').c_str());
             three_long_failing(s);
         },
         kManagerRunning + "; admin db " + std::string(63, 'e') +
             ":5432 reachable; 3 quarantine dbs listed, b" + kLongAddress + " failing 3 passes, c" +
             kLongAddress + " failing 3 passes..."},
    };
    for (const ViewRow& row : rows) {
        SCOPED_TRACE(row.name);
        WatchdogSnapshot snapshot = rich_snapshot();
        row.change(snapshot);
        EXPECT_EQ(status_line(snapshot, gmtime_r), row.expected);
    }
}

TEST(StatusViewTest, StatusLineTellsLocalTime) {
    std::string line;
    {
        test::ScopedEnvironment zone("TZ", "EAST-2");  // two hours east of UTC
        tzset();
        line = status_line(rich_snapshot());
    }
    tzset();
    EXPECT_EQ(line.substr(0, 62), "pass 42: manager running (pid 812, started 05:20:45, 3 starts)");
}

TEST(StatusViewTest, ChangedIsWhateverEitherTextShowsOtherwise) {
    const struct {
        const char* name;
        Change change;
        bool changed;
    } rows[] = {
        {"nothing", [](WatchdogSnapshot&) {}, false},
        {"the next pass, ended later",
         [](WatchdogSnapshot& s) {
             ++s.passes;
             s.last_pass_end += 5;
         },
         false},
        {"counts kept outside the loop",
         [](WatchdogSnapshot& s) {
             s.bound_overruns[kRcVaroSlot] = 9;
             s.journal_lines_lost = 2;
             s.metrics_writes_skipped = 8;
         },
         false},
        {"the manager's pid", [](WatchdogSnapshot& s) { s.manager_pid = 813; }, true},
        {"a start", [](WatchdogSnapshot& s) { ++s.manager_starts_not_running; }, true},
        {"the last start's time", [](WatchdogSnapshot& s) { s.last_manager_start += 1; }, true},
        {"the admin db failing", [](WatchdogSnapshot& s) { s.admindb_failing_passes = 1; }, true},
        {"the admin db down", [](WatchdogSnapshot& s) { s.admindb_down = true; }, true},
        {"the admin db's address",
         [](WatchdogSnapshot& s) { set_text(s.admindb_address, "10.0.0.6"); }, true},
        {"one more listed, reachable",
         [](WatchdogSnapshot& s) { add_quarantine_db(s.quarantine, "10.0.0.10", 0); }, true},
        {"a failing quarantine db's count",
         [](WatchdogSnapshot& s) { s.quarantine.kept[1].failing_passes = 3; }, true},
        {"another failing quarantine db",
         [](WatchdogSnapshot& s) { set_text(s.quarantine.kept[1].address, "10.0.0.7"); }, true},
        {"a reachable one's address",
         [](WatchdogSnapshot& s) { set_text(s.quarantine.kept[0].address, "10.0.0.7"); }, true},
        {"the recipient check off", [](WatchdogSnapshot& s) { s.rcpt_check_off = true; }, true},
        {"only the last action's text",
         [](WatchdogSnapshot& s) { set_last_action(s, kAt032045, "killing euqutil (x)"); }, true},
        {"only the last action's time", [](WatchdogSnapshot& s) { s.last_action_time = kAt032550; },
         true},
        {"a recovery action", [](WatchdogSnapshot& s) { ++s.recovery_actions; }, true},
        {"the recipient check off since another time",
         [](WatchdogSnapshot& s) {
             s.rcpt_check_off = true;
             s.rcpt_check_off_since = kAt031207;
         },
         true},
        {"shown a day later", [](WatchdogSnapshot& s) { s.shown_at += kDay; }, false},
        {"stopped", [](WatchdogSnapshot& s) { s.running = false; }, true},
        {"a wait", [](WatchdogSnapshot& s) { s.waiting_slot = kRcVaroSlot; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WatchdogSnapshot after = rich_snapshot();
        row.change(after);
        EXPECT_EQ(view_changed(rich_snapshot(), after), row.changed);
        EXPECT_EQ(view_changed(after, rich_snapshot()), row.changed);
    }
    SCOPED_TRACE("a change only past the cut");
    WatchdogSnapshot long_line = rich_snapshot();
    three_long_failing(long_line);
    set_last_action(long_line, 0, std::string(40, 'y').c_str());
    WatchdogSnapshot cut_after = long_line;
    set_last_action(cut_after, 0, std::string(40, 'z').c_str());
    ASSERT_EQ(status_line(long_line, gmtime_r), status_line(cut_after, gmtime_r));
    EXPECT_TRUE(view_changed(long_line, cut_after));
}

TEST(StatusViewTest, SetTextKeepsWhatFits) {
    char field[8];
    struct {
        const char* name;
        const char* text;
        std::string expected;
    } const cases[] = {
        {"fits with its zero", "1234567", "1234567"},
        {"one over", "12345678", "1234567"},
        {"none", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memset(field, '#', sizeof field);
        set_text(field, c.text);
        EXPECT_EQ(std::string(field), c.expected);
    }
}

const char kRichMetrics[] = R"(# HELP varomgrmon_passes_total Supervision passes completed.
# TYPE varomgrmon_passes_total counter
varomgrmon_passes_total 42
# HELP varomgrmon_last_pass_timestamp_seconds When the last pass ended, in seconds since the epoch (0: none yet).
# TYPE varomgrmon_last_pass_timestamp_seconds gauge
varomgrmon_last_pass_timestamp_seconds 1709263550
# HELP varomgrmon_last_update_timestamp_seconds When this file was written, in seconds since the epoch.
# TYPE varomgrmon_last_update_timestamp_seconds gauge
varomgrmon_last_update_timestamp_seconds 1709263550
# HELP varomgrmon_running Whether the watchdog runs (1) or has stopped (0).
# TYPE varomgrmon_running gauge
varomgrmon_running 1
# HELP varomgrmon_manager_running Whether the manager was running at the last check (1) or not (0).
# TYPE varomgrmon_manager_running gauge
varomgrmon_manager_running 1
# HELP varomgrmon_manager_starts_total Manager starts by the watchdog since it started, by reason.
# TYPE varomgrmon_manager_starts_total counter
varomgrmon_manager_starts_total{reason="not_running"} 1
varomgrmon_manager_starts_total{reason="restarted"} 2
# HELP varomgrmon_database_reachable Whether the database answered its last probe (1) or not (0).
# TYPE varomgrmon_database_reachable gauge
varomgrmon_database_reachable{role="administration",address="10.0.0.5",port="5432"} 1
varomgrmon_database_reachable{role="quarantine",address="10.0.0.8",port="5432"} 1
varomgrmon_database_reachable{role="quarantine",address="10.0.0.9",port="5432"} 0
# HELP varomgrmon_database_failing_passes Consecutive passes in which the database did not answer its probe.
# TYPE varomgrmon_database_failing_passes gauge
varomgrmon_database_failing_passes{role="administration",address="10.0.0.5",port="5432"} 0
varomgrmon_database_failing_passes{role="quarantine",address="10.0.0.8",port="5432"} 0
varomgrmon_database_failing_passes{role="quarantine",address="10.0.0.9",port="5432"} 2
# HELP varomgrmon_quarantine_databases_listed Quarantine databases in the peer list of the last complete check.
# TYPE varomgrmon_quarantine_databases_listed gauge
varomgrmon_quarantine_databases_listed 2
# HELP varomgrmon_quarantine_databases_failing Listed quarantine databases whose last probe failed.
# TYPE varomgrmon_quarantine_databases_failing gauge
varomgrmon_quarantine_databases_failing 1
# HELP varomgrmon_rcpt_check_switched_off Whether this watchdog switched the recipient check off (1) or not (0); it never switches it on again.
# TYPE varomgrmon_rcpt_check_switched_off gauge
varomgrmon_rcpt_check_switched_off 0
# HELP varomgrmon_rcpt_check_switched_off_timestamp_seconds When the watchdog switched the recipient check off, in seconds since the epoch (0: not switched off).
# TYPE varomgrmon_rcpt_check_switched_off_timestamp_seconds gauge
varomgrmon_rcpt_check_switched_off_timestamp_seconds 0
# HELP varomgrmon_recovery_actions_total Recovery actions the watchdog took (kills and restarts).
# TYPE varomgrmon_recovery_actions_total counter
varomgrmon_recovery_actions_total 5
# HELP varomgrmon_bound_overruns_total Commands and control scripts still running at their time bound, by command.
# TYPE varomgrmon_bound_overruns_total counter
varomgrmon_bound_overruns_total{command="disable_rcpt_check"} 0
varomgrmon_bound_overruns_total{command="killall_euqutil"} 0
varomgrmon_bound_overruns_total{command="killall_db_maintain"} 0
varomgrmon_bound_overruns_total{command="peer_list"} 4
varomgrmon_bound_overruns_total{command="S99MANAGER"} 1
varomgrmon_bound_overruns_total{command="rcVaro"} 0
# HELP varomgrmon_waiting Whether the watchdog waits for the command or control script (1) or not (0).
# TYPE varomgrmon_waiting gauge
varomgrmon_waiting{command="disable_rcpt_check"} 0
varomgrmon_waiting{command="killall_euqutil"} 0
varomgrmon_waiting{command="killall_db_maintain"} 0
varomgrmon_waiting{command="peer_list"} 0
varomgrmon_waiting{command="S99MANAGER"} 0
varomgrmon_waiting{command="rcVaro"} 0
# HELP varomgrmon_waiting_since_timestamp_seconds When the wait under way began, in seconds since the epoch (0: none).
# TYPE varomgrmon_waiting_since_timestamp_seconds gauge
varomgrmon_waiting_since_timestamp_seconds 0
# HELP varomgrmon_journal_lines_lost_total Journal lines the system log did not take in time.
# TYPE varomgrmon_journal_lines_lost_total counter
varomgrmon_journal_lines_lost_total 0
# HELP varomgrmon_metrics_writes_skipped_total Metrics writes skipped for a full disk or a read-only folder.
# TYPE varomgrmon_metrics_writes_skipped_total counter
varomgrmon_metrics_writes_skipped_total 7
)";

TEST(StatusViewTest, MetricsTextOfARichSnapshot) {
    EXPECT_EQ(metrics_text(rich_snapshot()), kRichMetrics);
}

// The samples of the families whose names start with one of `prefixes`, in
// order.
std::vector<std::string> samples_of(const std::string& text,
                                    std::initializer_list<const char*> prefixes) {
    std::vector<std::string> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0)
                samples.push_back(line);
        }
    }
    return samples;
}

std::vector<std::string> database_samples(const std::string& text) {
    return samples_of(text, {"varomgrmon_database_", "varomgrmon_quarantine_"});
}

const char kHostileAddress[] = "10.0.0.1\"\\\n";

TEST(StatusViewTest, MetricsDatabaseSeries) {
    std::vector<std::string> sixteen_kept = {
        R"(varomgrmon_database_reachable{role="administration",address="10.0.0.5",port="5432"} 0)"};
    for (int i = 1; i <= 16; ++i) {
        sixteen_kept.push_back(
            R"(varomgrmon_database_reachable{role="quarantine",address="10.0.1.)" +
            std::to_string(i) + R"(",port="5432"} 0)");
    }
    sixteen_kept.push_back(
        R"(varomgrmon_database_failing_passes{role="administration",address="10.0.0.5",port="5432"} 43)");
    for (int i = 1; i <= 16; ++i) {
        sixteen_kept.push_back(
            R"(varomgrmon_database_failing_passes{role="quarantine",address="10.0.1.)" +
            std::to_string(i) + R"(",port="5432"} )" + std::to_string(i));
    }
    sixteen_kept.push_back("varomgrmon_quarantine_databases_listed 20");
    sixteen_kept.push_back("varomgrmon_quarantine_databases_failing 20");
    const ViewRow rows[] = {
        {"hostile addresses escaped",
         [](WatchdogSnapshot& s) {
             set_text(s.admindb_address, kHostileAddress);
             begin_quarantine_list(s.quarantine);
             add_quarantine_db(s.quarantine, "q\"\\\n\x01\xff", 1);
         },
         R"(varomgrmon_database_reachable{role="administration",address="10.0.0.1\"\\\n",port="5432"} 1
varomgrmon_database_reachable{role="quarantine",address="q\"\\\n??",port="5432"} 0
varomgrmon_database_failing_passes{role="administration",address="10.0.0.1\"\\\n",port="5432"} 0
varomgrmon_database_failing_passes{role="quarantine",address="q\"\\\n??",port="5432"} 1
varomgrmon_quarantine_databases_listed 1
varomgrmon_quarantine_databases_failing 1
)"},
        {"admin db failing on another port, the quarantine dbs all answering",
         [](WatchdogSnapshot& s) {
             s.admindb_failing_passes = 1;
             s.admindb_port = 15432;
             begin_quarantine_list(s.quarantine);
             add_quarantine_db(s.quarantine, "10.0.0.7", 0);
         },
         R"(varomgrmon_database_reachable{role="administration",address="10.0.0.5",port="15432"} 0
varomgrmon_database_reachable{role="quarantine",address="10.0.0.7",port="5432"} 1
varomgrmon_database_failing_passes{role="administration",address="10.0.0.5",port="15432"} 1
varomgrmon_database_failing_passes{role="quarantine",address="10.0.0.7",port="5432"} 0
varomgrmon_quarantine_databases_listed 1
varomgrmon_quarantine_databases_failing 0
)"},
        {"none listed", [](WatchdogSnapshot& s) { begin_quarantine_list(s.quarantine); },
         R"(varomgrmon_database_reachable{role="administration",address="10.0.0.5",port="5432"} 1
varomgrmon_database_failing_passes{role="administration",address="10.0.0.5",port="5432"} 0
varomgrmon_quarantine_databases_listed 0
varomgrmon_quarantine_databases_failing 0
)"},
    };
    for (const ViewRow& row : rows) {
        SCOPED_TRACE(row.name);
        WatchdogSnapshot snapshot = rich_snapshot();
        row.change(snapshot);
        EXPECT_EQ(database_samples(metrics_text(snapshot)), database_samples(row.expected));
    }
    {
        SCOPED_TRACE("only the kept ones of more than kept");
        WatchdogSnapshot snapshot = rich_snapshot();
        snapshot.admindb_failing_passes = 43;
        snapshot.admindb_down = true;
        list_failing(snapshot, 20);
        EXPECT_EQ(database_samples(metrics_text(snapshot)), sixteen_kept);
    }
    SCOPED_TRACE("one failing past those kept is counted all the same");
    WatchdogSnapshot snapshot = rich_snapshot();
    begin_quarantine_list(snapshot.quarantine);
    for (int i = 1; i <= 17; ++i)
        add_quarantine_db(snapshot.quarantine, ("10.0.3." + std::to_string(i)).c_str(), 0);
    add_quarantine_db(snapshot.quarantine, "10.0.3.18", 4);
    const std::string text = metrics_text(snapshot);
    EXPECT_EQ(samples_of(text, {"varomgrmon_quarantine_"}),
              (std::vector<std::string>{"varomgrmon_quarantine_databases_listed 18",
                                        "varomgrmon_quarantine_databases_failing 1"}));
    EXPECT_EQ(samples_of(text, {"varomgrmon_database_reachable{role=\"quarantine\""}).size(),
              kMaxShownQuarantine);
}

TEST(StatusViewTest, MetricsOfTheWatchdogItselfAndTheRecipientCheck) {
    const auto waiting = [](const char* command) {
        std::string text;
        for (const char* label : {"disable_rcpt_check", "killall_euqutil", "killall_db_maintain",
                                  "peer_list", "S99MANAGER", "rcVaro"}) {
            text += std::string("varomgrmon_waiting{command=\"") + label + "\"} " +
                    (strcmp(label, command) == 0 ? "1" : "0") + "\n";
        }
        return text;
    };
    const std::string idle =
        "varomgrmon_last_update_timestamp_seconds 1709263550\n"
        "varomgrmon_running 1\n"
        "varomgrmon_rcpt_check_switched_off 0\n"
        "varomgrmon_rcpt_check_switched_off_timestamp_seconds 0\n";
    const ViewRow rows[] = {
        {"running, waiting for nothing", [](WatchdogSnapshot&) {},
         idle + waiting("") + "varomgrmon_waiting_since_timestamp_seconds 0\n"},
        {"the recipient check switched off",
         [](WatchdogSnapshot& s) {
             s.rcpt_check_off = true;
             s.rcpt_check_off_since = kAt031207;
         },
         "varomgrmon_last_update_timestamp_seconds 1709263550\n"
         "varomgrmon_running 1\n"
         "varomgrmon_rcpt_check_switched_off 1\n"
         "varomgrmon_rcpt_check_switched_off_timestamp_seconds 1709262727\n" +
             waiting("") + "varomgrmon_waiting_since_timestamp_seconds 0\n"},
        {"a time of a switch not made is no switch",
         [](WatchdogSnapshot& s) { s.rcpt_check_off_since = kAt031207; },
         idle + waiting("") + "varomgrmon_waiting_since_timestamp_seconds 0\n"},
        {"waiting for the manager's script",
         [](WatchdogSnapshot& s) {
             s.waiting_slot = kManagerScriptSlot;
             s.waiting_since = kAt032045;
         },
         idle + waiting("S99MANAGER") + "varomgrmon_waiting_since_timestamp_seconds 1709263245\n"},
        {"waiting for the peer list",
         [](WatchdogSnapshot& s) {
             s.waiting_slot = overrun_slot(Command::kPeerList);
             s.waiting_since = kAt032550;
         },
         idle + waiting("peer_list") + "varomgrmon_waiting_since_timestamp_seconds 1709263550\n"},
        {"a slot that is none: no wait",
         [](WatchdogSnapshot& s) {
             s.waiting_slot = -7;
             s.waiting_since = kAt032045;
         },
         idle + waiting("") + "varomgrmon_waiting_since_timestamp_seconds 0\n"},
        {"stopped, shown later",
         [](WatchdogSnapshot& s) {
             s.running = false;
             s.shown_at = kAt032550 + 61;
         },
         "varomgrmon_last_update_timestamp_seconds 1709263611\n"
         "varomgrmon_running 0\n"
         "varomgrmon_rcpt_check_switched_off 0\n"
         "varomgrmon_rcpt_check_switched_off_timestamp_seconds 0\n" +
             waiting("") + "varomgrmon_waiting_since_timestamp_seconds 0\n"},
    };
    for (const ViewRow& row : rows) {
        SCOPED_TRACE(row.name);
        WatchdogSnapshot snapshot = rich_snapshot();
        row.change(snapshot);
        std::string samples;
        for (const std::string& line :
             samples_of(metrics_text(snapshot), {"varomgrmon_last_update", "varomgrmon_running",
                                                 "varomgrmon_rcpt_check", "varomgrmon_waiting"}))
            samples += line + "\n";
        EXPECT_EQ(samples, row.expected);
    }
}

TEST(StatusViewTest, MetricsTextReadByThePrometheusParser) {
    if (!test::prometheus_parser_installed())
        GTEST_SKIP() << test::kPython << " with prometheus_client not installed";
    WatchdogSnapshot snapshot = rich_snapshot();
    set_text(snapshot.admindb_address, kHostileAddress);
    snapshot.waiting_slot = kRcVaroSlot;
    snapshot.waiting_since = kAt032550;
    // Counters are named without "_total" by the parser, their samples with.
    EXPECT_EQ(test::parsed_by_prometheus(metrics_text(snapshot), "address"),
              R"(varomgrmon_passes counter 1
varomgrmon_last_pass_timestamp_seconds gauge 1
varomgrmon_last_update_timestamp_seconds gauge 1
varomgrmon_running gauge 1
varomgrmon_manager_running gauge 1
varomgrmon_manager_starts counter 2
varomgrmon_database_reachable gauge 3
  '10.0.0.1"\\\n' 1.0
  '10.0.0.8' 1.0
  '10.0.0.9' 0.0
varomgrmon_database_failing_passes gauge 3
  '10.0.0.1"\\\n' 0.0
  '10.0.0.8' 0.0
  '10.0.0.9' 2.0
varomgrmon_quarantine_databases_listed gauge 1
varomgrmon_quarantine_databases_failing gauge 1
varomgrmon_rcpt_check_switched_off gauge 1
varomgrmon_rcpt_check_switched_off_timestamp_seconds gauge 1
varomgrmon_recovery_actions counter 1
varomgrmon_bound_overruns counter 6
varomgrmon_waiting gauge 6
varomgrmon_waiting_since_timestamp_seconds gauge 1
varomgrmon_journal_lines_lost counter 1
varomgrmon_metrics_writes_skipped counter 1
)");
    // The port apart, for both roles alike.
    std::vector<std::string> ports;
    std::istringstream parsed(test::parsed_by_prometheus(metrics_text(snapshot), "port"));
    for (std::string line; std::getline(parsed, line);) {
        if (line.rfind("  ", 0) == 0)
            ports.push_back(line);
    }
    EXPECT_EQ(ports, (std::vector<std::string>{"  '5432' 1.0", "  '5432' 1.0", "  '5432' 0.0",
                                               "  '5432' 0.0", "  '5432' 0.0", "  '5432' 2.0"}));
}

}  // namespace
}  // namespace watchdog
