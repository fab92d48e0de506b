// The job runner's report: the names jobs are counted under and the scripts
// that have a series each, the journal's lines and the metrics text as tables
// over small snapshots (the metrics also read back by Debian's Prometheus
// parser), the schedule's slots and jobs counted on the recording clock
// without changing what it runs and the metrics written after each slot,
// every way a run ends as the report tells it, and the system's sink on a
// real socket and a real folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_schedule_effects.h"
#include "jobrunner_test_root.h"
#include "metrics_file.h"
#include "prometheus_parser.h"
#include "run_report.h"
#include "system_report_sink.h"
#include "test_support.h"

namespace jobrunner {
namespace {

// 2024-03-09 02:00:00 UTC.
constexpr time_t kNineMarch = 1709949600;

// The newline that ends the text adds no empty line, while an empty line in the middle is kept. A
// last line without its newline is returned like the others, so callers cannot tell the two apart.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The metrics text's samples, without the HELP and TYPE lines.
std::vector<std::string> samples_of(const std::string& text) {
    // Drops the comment lines by their first character, so a "#" further along in a sample does no
    // harm. The order of the samples is kept, because the tables compare it.
    std::vector<std::string> samples;
    for (const std::string& line : lines_of(text)) {
        if (line.rfind("#", 0) != 0)
            samples.push_back(line);
    }
    return samples;
}

// A launching job of the tables' kind, by its suffix.
Job shell_job(const char* suffix) {
    return {suffix, Launch::kShell, nullptr, "execute command: %s", 0};
}
// Launch::kShuffled makes count_job_start count a delayed task besides the script itself, which
// shell_job does not.
Job delayed_job(const char* suffix) {
    return {suffix, Launch::kShuffled, "Task", "execute command: %s", 0};
}

// The name is the last path part of the first word only. In the purge_folder.sh row the arguments
// hold slashes too, so a search for the last slash of the whole suffix would land in them. A null
// or empty suffix gives an empty name.
TEST(RunReportTexts, JobsAreCountedUnderTheirScriptsFileName) {
    struct {
        const char* suffix;
        std::string expected;
    } const cases[] = {
        {"/script/S99REPORT -s start", "S99REPORT"},
        {"/script/db_maintain.sh analyze &", "db_maintain.sh"},
        {"/script/purge_log.sh &", "purge_log.sh"},
        {"/script/purge_folder.sh /opt/kelp/varo/UI/adminUI/ROOT/download/ "
         "/opt/kelp/varo/UI/adminUI/ROOT/Email/ &",
         "purge_folder.sh"},
        {"/script/S99UPDATE", "S99UPDATE"},
        {"plain.sh &", "plain.sh"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix == nullptr ? "no suffix" : c.suffix);
        EXPECT_EQ(job_name(shell_job(c.suffix)), c.expected);
    }
}

// Every job the tables can launch, over every hour, day and weekday, with
// settings that let every row apply.
std::vector<Job> every_launching_job() {
    std::vector<Job> all;
    for (int hour = 0; hour < 24; ++hour) {
        // Fresh settings for each hour, with both configurable hours set to it, so the rows tied
        // to a set hour turn up whichever hour is asked for.
        RunSettings settings;
        settings.mgr_restart_hour = hour;
        settings.bif_feedback_hour = hour;
        for (int wday = 0; wday < 7; ++wday) {
            // Keeps the feedback weekday equal to the weekday asked for, so the weekly row applies
            // on all seven days.
            settings.bif_feedback_wday = wday;
            RunTime time;
            time.hour = hour;
            time.wday = wday;
            time.mday = 3;
            for (const Job& job : hour_jobs(time, settings))
                all.push_back(job);
        }
        // kLastSlot is itself a slot, hence the <=.
        for (int slot = 0; slot <= kLastSlot; ++slot) {
            for (const Job& job : slot_jobs(slot, hour))
                all.push_back(job);
        }
    }
    // Rows that only log start no script, so they must not call for a series. Repeats from the
    // many hours stay in the list; launching_scripts folds them into a set.
    std::vector<Job> launching;
    for (const Job& job : all) {
        if (job.launch != Launch::kLogOnly)
            launching.push_back(job);
    }
    return launching;
}

// The names of the scripts the tables can launch, by every_launching_job.
std::set<std::string> launching_scripts() {
    std::set<std::string> names;
    for (const Job& job : every_launching_job())
        names.insert(job_name(job));
    return names;
}

// Ties the fixed list of series to the schedule's tables. Comparing sets fails both on a script
// that has no series and on a series whose script is no longer launched, so a change to the tables
// needs the same change in table_scripts.
TEST(RunReportTexts, TheSeriesAreTheScriptsTheTablesLaunch) {
    const std::vector<std::string>& scripts = table_scripts();
    const std::set<std::string> listed(scripts.begin(), scripts.end());
    // The set hides duplicates, so its size is compared with the list's first.
    EXPECT_EQ(listed.size(), scripts.size()) << "a script listed twice";
    EXPECT_EQ(listed, launching_scripts());
    EXPECT_LE(scripts.size(), kMaxTableJobs);
    for (const std::string& name : scripts) {
        SCOPED_TRACE(name);
        // Plain names: a label value that needs no escaping and no cut.
        EXPECT_TRUE(test::matches_whole(name, "[A-Za-z0-9._-]+"));
        // A script of that name would share its label value with the catch-all series.
        EXPECT_NE(name, kOtherJobs);
    }
    // Every start of every launching job counted under its own script.
    RunSnapshot snapshot;
    // Goes over the unfolded list, so one script is counted under all its arguments and launch
    // kinds.
    for (const Job& job : every_launching_job())
        count_job_start(snapshot, job);
    EXPECT_EQ(snapshot.other_starts, 0u);
    // script_starts runs parallel to table_scripts: the count at i belongs to the script at i.
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(scripts[i]);
        EXPECT_GT(snapshot.script_starts[i], 0u);
    }
}

// Pins the wording of the three kinds of journal line, singular and plural forms included, since
// readers of the journal see exactly this text.
TEST(RunReportTexts, JournalLines) {
    RunSnapshot hour_done;
    hour_done.end = RunEnd::kHourDone;
    hour_done.slots_worked = 12;
    hour_done.jobs_started = 32;
    hour_done.delayed_tasks = 1;
    hour_done.duration_seconds = 3598;
    // Covers the singular forms: "1 slot", "1 job", and "none delayed" in place of a count.
    RunSnapshot one_each = hour_done;
    one_each.slots_worked = 1;
    one_each.jobs_started = 1;
    one_each.delayed_tasks = 0;
    one_each.duration_seconds = 290;
    RunSnapshot no_time = hour_done;
    no_time.end = RunEnd::kNoLocalTime;
    no_time.exit_status = 255;
    no_time.slots_worked = 3;
    no_time.jobs_started = 12;
    no_time.delayed_tasks = 2;
    no_time.duration_seconds = 700;
    // For ends before any work. The counts keep their defaults, which must read as 0 slots, 0 jobs
    // and 0 s.
    auto early = [](RunEnd end, int status) {
        RunSnapshot snapshot;
        snapshot.end = end;
        snapshot.exit_status = status;
        return snapshot;
    };
    const auto older = [](OldRunResult result, pid_t pid) { return OlderRun{result, pid}; };
    // The lines are made while the table is built, which lets results of start_line,
    // older_run_line and summary_line share one loop. The empty line for kNoPidFile stands for
    // nothing to say.
    struct {
        const char* name;
        std::string line;
        std::string expected;
    } const cases[] = {
        {"start", start_line("/opt/kelp/varo", 4321), "started, root /opt/kelp/varo, pid 4321"},
        {"start without a root", start_line(nullptr, 4321), "started, VARO_HOME not set, pid 4321"},
        {"no older run", older_run_line(older(OldRunResult::kNoPidFile, 0)), ""},
        {"older run sent SIGTERM", older_run_line(older(OldRunResult::kSignalled, 4242)),
         "older run (pid 4242) still going: sent SIGTERM"},
        {"older run gone before SIGTERM",
         older_run_line(older(OldRunResult::kEndedMeanwhile, 4242)),
         "older run (pid 4242) still going: gone before SIGTERM reached it"},
        {"older run already gone", older_run_line(older(OldRunResult::kStopped, 4242)),
         "older run (pid 4242) already gone"},
        {"pid file without a pid", older_run_line(older(OldRunResult::kStale, 0)),
         "older run already gone (its pid file names no process)"},
        {"older run not stopped", older_run_line(older(OldRunResult::kCannotKill, 4242)),
         "older run (pid 4242) still going: SIGTERM could not be sent, this run ends"},
        {"hour done", summary_line(hour_done),
         "ended, hour done: 12 slots worked, 32 jobs started (1 of them delayed), took 3598 s, "
         "exit status 0"},
        {"one of each", summary_line(one_each),
         "ended, hour done: 1 slot worked, 1 job started (none delayed), took 290 s, exit "
         "status 0"},
        {"no local time between slots", summary_line(no_time),
         "ended, no local time: 3 slots worked, 12 jobs started (2 of them delayed), took 700 s, "
         "exit status 255"},
        {"VARO_HOME not set", summary_line(early(RunEnd::kNoRoot, 0)),
         "ended, VARO_HOME not set: 0 slots worked, 0 jobs started (none delayed), took 0 s, "
         "exit status 0"},
        {"older run not stopped, the end", summary_line(early(RunEnd::kOlderRunNotStopped, 255)),
         "ended, older run not stopped: 0 slots worked, 0 jobs started (none delayed), took 0 s, "
         "exit status 255"},
        {"pid file not written", summary_line(early(RunEnd::kPidFileNotWritten, 255)),
         "ended, pid file not written: 0 slots worked, 0 jobs started (none delayed), took 0 s, "
         "exit status 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, c.expected);
    }
    // A root too long for a line is cut where the system log would cut it.
    const std::string long_root(2000, 'r');
    // The cut takes the tail. "started, root " is 14 characters, so 1009 of the 2000 letters
    // remain and the pid is lost.
    const std::string cut = start_line(long_root.c_str(), 1);
    EXPECT_EQ(cut.size(), 1023u);
    EXPECT_EQ(cut.rfind("started, root rrr", 0), 0u);
}

// A run at 04:00: the prefilter check (a delayed task), the TarnAgent
// restart, two slots' jobs; an older run was sent SIGTERM.
RunSnapshot rich_snapshot() {
    RunSnapshot snapshot;
    // Two hours after kNineMarch, which is 1709949600 + 7200 = 1709956800, the start value
    // expected in the metrics texts.
    snapshot.started_at = kNineMarch + 2 * 3600;
    snapshot.older_run = {OldRunResult::kSignalled, 4242};
    // S99REPORT is started twice, so a count above 1 is seen. With the delayed task below, that
    // makes five starts of four scripts. The slots worked stay 0 unless the caller sets them.
    for (const char* suffix : {"/script/S99TARNAGENT restart &", "/script/S99UPDATE start",
                               "/script/S99REPORT -s start", "/script/S99REPORT -s start"})
        count_job_start(snapshot, shell_job(suffix));
    count_job_start(snapshot, delayed_job("/script/check_prefilter_PR.sh"));
    return snapshot;
}

// Works on a copy, so the caller's snapshot stays under way and can serve for both states, as in
// the parser test.
RunSnapshot ended(RunSnapshot snapshot, RunEnd end, int status, time_t when) {
    snapshot.end = end;
    snapshot.exit_status = status;
    snapshot.ended_at = when;
    return snapshot;
}

using Starts = std::map<std::string, unsigned long>;

// The per-script samples: every script of the tables, in their order, at 0
// unless `started` names it, then "other".
std::vector<std::string> script_samples(const Starts& started, unsigned long other) {
    // Gives whole lines in table order, because the order of the series in the text is compared as
    // well.
    std::vector<std::string> samples;
    auto add = [&](const std::string& name, unsigned long count) {
        samples.push_back("varotasks_last_run_jobs_started{script=\"" + name + "\"} " +
                          std::to_string(count));
    };
    for (const std::string& name : table_scripts()) {
        // A script nobody started still gets its line, at 0. A name in `started` that no table has
        // is passed over, so a misspelt one shows up as a 0 where a count was meant.
        const auto found = started.find(name);
        add(name, found == started.end() ? 0 : found->second);
    }
    add(kOtherJobs, other);
    return samples;
}

// The script label values of a metrics text's samples.
std::set<std::string> script_series(const std::string& text) {
    // The prefix runs up to the opening quote of the label value, and the value is what lies
    // between it and the next quote: script="purge_log.sh" gives purge_log.sh.
    const std::string head = "varotasks_last_run_jobs_started{script=\"";
    std::set<std::string> series;
    for (const std::string& sample : samples_of(text)) {
        if (sample.rfind(head, 0) == 0)
            series.insert(sample.substr(head.size(), sample.find('"', head.size()) - head.size()));
    }
    return series;
}

// What every metrics text must list: each script of the tables and "other".
std::set<std::string> every_series() {
    // Built from the jobs the schedule launches, not from table_scripts, so the metrics text is
    // held against the schedule itself.
    std::set<std::string> series = launching_scripts();
    series.insert(kOtherJobs);
    return series;
}

// Takes the first list by value and returns it extended, so calls can be nested to chain several
// parts.
std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The one test that fixes the HELP wording, the order of the families and the closing newline; the
// others look at samples only. A new family or script has to be added here by hand.
TEST(RunReportTexts, MetricsTextInWhole) {
    const std::string expected =
        R"(# HELP varotasks_last_run_start_timestamp_seconds When the last run started, in seconds since the epoch.
# TYPE varotasks_last_run_start_timestamp_seconds gauge
varotasks_last_run_start_timestamp_seconds 1709956800
# HELP varotasks_last_run_end_timestamp_seconds When the last run ended, in seconds since the epoch; absent while it runs.
# TYPE varotasks_last_run_end_timestamp_seconds gauge
varotasks_last_run_end_timestamp_seconds 1709960399
# HELP varotasks_last_run_exit_status The last run's exit status; absent while it runs.
# TYPE varotasks_last_run_exit_status gauge
varotasks_last_run_exit_status 0
# HELP varotasks_run_under_way 1 while a run works through its hour, 0 once it has ended.
# TYPE varotasks_run_under_way gauge
varotasks_run_under_way 0
# HELP varotasks_last_run_slots_worked Five-minute slots the last run has worked through so far.
# TYPE varotasks_last_run_slots_worked gauge
varotasks_last_run_slots_worked 12
# HELP varotasks_last_run_jobs_started Jobs the last run started, by script file name, delayed tasks among them; every script of the schedule is listed, other counts the rest.
# TYPE varotasks_last_run_jobs_started gauge
varotasks_last_run_jobs_started{script="purge_log.sh"} 0
varotasks_last_run_jobs_started{script="bif_connect_feedback.sh"} 0
varotasks_last_run_jobs_started{script="ibe_job_getter_script.sh"} 0
varotasks_last_run_jobs_started{script="ibe_job_doer_script.sh"} 0
varotasks_last_run_jobs_started{script="S99MANAGER"} 0
varotasks_last_run_jobs_started{script="purge_pp.sh"} 0
varotasks_last_run_jobs_started{script="release_java.sh"} 0
varotasks_last_run_jobs_started{script="S99CLEANEUQ"} 0
varotasks_last_run_jobs_started{script="S99CLEANEXPIRE"} 0
varotasks_last_run_jobs_started{script="db_maintain.sh"} 0
varotasks_last_run_jobs_started{script="check_prefilter_PR.sh"} 1
varotasks_last_run_jobs_started{script="S99TARNAGENT"} 1
varotasks_last_run_jobs_started{script="purge_scanner_info.sh"} 0
varotasks_last_run_jobs_started{script="purge_folder.sh"} 0
varotasks_last_run_jobs_started{script="S99UPDATE"} 1
varotasks_last_run_jobs_started{script="S99DIGEST"} 0
varotasks_last_run_jobs_started{script="S99REPORT"} 2
varotasks_last_run_jobs_started{script="purge_by_dbsize.sh"} 0
varotasks_last_run_jobs_started{script="other"} 0
# HELP varotasks_delayed_tasks_launched Tasks the last run handed to the delayed launcher (each starts after a random delay, unless a recent run of it is still active).
# TYPE varotasks_delayed_tasks_launched gauge
varotasks_delayed_tasks_launched 1
# HELP varotasks_older_run_stopped Whether the last run found an older run still going and sent it SIGTERM (1) or not (0).
# TYPE varotasks_older_run_stopped gauge
varotasks_older_run_stopped 1
)";
    RunSnapshot snapshot = rich_snapshot();
    // rich_snapshot counts jobs but no slots, so the 12 expected in the text is set here.
    snapshot.slots_worked = 12;
    EXPECT_EQ(run_metrics_text(ended(snapshot, RunEnd::kHourDone, 0, kNineMarch + 2 * 3600 + 3599)),
              expected);
}

TEST(RunReportTexts, MetricsSamples) {
    // The same moment as in rich_snapshot, so one start line serves all the rows.
    const std::string start = "varotasks_last_run_start_timestamp_seconds 1709956800";
    const std::string under_way = "varotasks_run_under_way 1";
    const std::string no_slot = "varotasks_last_run_slots_worked 0";
    const std::vector<std::string> nothing_started = script_samples({}, 0);
    const std::vector<std::string> none_delayed = {"varotasks_delayed_tasks_launched 0",
                                                   "varotasks_older_run_stopped 0"};
    // Starts its snapshots two hours after kNineMarch, at 04:00 UTC, with nothing counted yet.
    auto at_two = [] {
        RunSnapshot s;
        s.started_at = kNineMarch + 2 * 3600;
        return s;
    };
    RunSnapshot stopped_early = at_two();
    // Only a SIGTERM that was really sent counts as a stop. A run that could not be signalled, and
    // one that was gone before the signal, must both leave varotasks_older_run_stopped at 0.
    stopped_early.older_run = {OldRunResult::kCannotKill, 4242};
    RunSnapshot older_gone = at_two();
    older_gone.older_run = {OldRunResult::kEndedMeanwhile, 4242};
    RunSnapshot seven_slots = at_two();
    // The same script started twice adds up in one series: db_maintain.sh reads 2.
    seven_slots.slots_worked = 7;
    count_job_start(seven_slots, shell_job("/script/S99REPORT -s start"));
    count_job_start(seven_slots, shell_job("/script/db_maintain.sh reindex &"));
    count_job_start(seven_slots, shell_job("/script/db_maintain.sh reindex &"));
    // Only the tables' scripts have a series of their own: a name from
    // anywhere else, however hostile or long, is counted as other.
    RunSnapshot strangers = at_two();
    // Kept in a named variable because the loop below holds a pointer into its text.
    const std::string long_name = "/script/" + std::string(60, 'n') + ".sh";
    // Six suffixes, each expected under other. "/script/other" has the catch-all's own name, and
    // S99REPORT.sh is close to a table script without being one.
    for (const char* suffix : {"/script/q\"uote\\back\nline\x01\xff", "/script/other", "plain.sh &",
                               "/elsewhere/S99REPORT.sh", "", long_name.c_str()})
        count_job_start(strangers, shell_job(suffix));
    // A null suffix is the seventh stranger, which gives the 7 in the expected row.
    count_job_start(strangers, {nullptr, Launch::kShell, nullptr, "x", 0});
    // A known script among the strangers must still reach its own series.
    count_job_start(strangers, shell_job("/script/purge_log.sh &"));

    struct {
        const char* name;
        RunSnapshot snapshot;
        std::vector<std::string> expected;
    } const cases[] = {
        {"under way: no end, no exit status", rich_snapshot(),
         joined(joined({start, under_way, no_slot}, script_samples({{"S99TARNAGENT", 1},
                                                                    {"S99UPDATE", 1},
                                                                    {"S99REPORT", 2},
                                                                    {"check_prefilter_PR.sh", 1}},
                                                                   0)),
                {"varotasks_delayed_tasks_launched 1", "varotasks_older_run_stopped 1"})},
        {"under way, nothing started yet: every script at 0", at_two(),
         joined(joined({start, under_way, no_slot}, nothing_started), none_delayed)},
        {"ended early, status 255",
         ended(stopped_early, RunEnd::kOlderRunNotStopped, 255, kNineMarch + 2 * 3600 + 30),
         joined(joined({start, "varotasks_last_run_end_timestamp_seconds 1709956830",
                        "varotasks_last_run_exit_status 255", "varotasks_run_under_way 0", no_slot},
                       nothing_started),
                none_delayed)},
        {"older run gone before SIGTERM is no stop", older_gone,
         joined(joined({start, under_way, no_slot}, nothing_started), none_delayed)},
        {"slots worked so far, a script started twice", seven_slots,
         joined(joined({start, under_way, "varotasks_last_run_slots_worked 7"},
                       script_samples({{"db_maintain.sh", 2}, {"S99REPORT", 1}}, 0)),
                none_delayed)},
        {"scripts no table names counted as other", strangers,
         joined(joined({start, under_way, no_slot}, script_samples({{"purge_log.sh", 1}}, 7)),
                none_delayed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = run_metrics_text(c.snapshot);
        // Compares all samples in order, so an unexpected extra one fails too.
        EXPECT_EQ(samples_of(text), c.expected);
        // A label named job is renamed exported_job by every scrape.
        EXPECT_EQ(text.find("job="), std::string::npos) << text;
        // Each family's HELP and TYPE just before its samples, once.
        std::string family;
        // insert reports false for a name already in the set, so a family opened a second time is
        // caught.
        std::set<std::string> seen;
        for (const std::string& line : lines_of(text)) {
            if (line.rfind("# HELP ", 0) == 0) {
                // "# HELP " is 7 characters, so the family's name runs from there to the next
                // blank.
                family = line.substr(7, line.find(' ', 7) - 7);
                EXPECT_TRUE(seen.insert(family).second) << family;
            } else if (line.rfind("# TYPE ", 0) == 0) {
                // The TYPE line has to name the family of the HELP line just read.
                EXPECT_EQ(line.rfind("# TYPE " + family + " ", 0), 0u) << line;
            } else {
                // Samples start with their family's name, followed by a label or a blank, so
                // comparing the beginning is enough to place them.
                EXPECT_EQ(line.rfind(family, 0), 0u) << line << " outside its family";
            }
        }
    }
}

// What the parser helper prints for the texts of rich_snapshot(): the
// families, and under the per-script family the samples of `starts` when
// the label asked for is "script".
std::string parsed_rich_snapshot(bool ended, const std::vector<std::string>& labelled) {
    // One line per family in the helper's format: name, type and number of samples.
    std::string text = "varotasks_last_run_start_timestamp_seconds gauge 1\n";
    // Both families are missing altogether while a run is under way, not present with a
    // placeholder value.
    if (ended)
        text +=
            "varotasks_last_run_end_timestamp_seconds gauge 1\n"
            "varotasks_last_run_exit_status gauge 1\n";
    text +=
        "varotasks_run_under_way gauge 1\n"
        "varotasks_last_run_slots_worked gauge 1\n"
        "varotasks_last_run_jobs_started gauge " +
        std::to_string(every_series().size()) + "\n";
    // The samples follow their family's line. The list is empty when the label asked for is "job",
    // because no sample carries it.
    for (const std::string& line : labelled)
        text += line + "\n";
    return text +
           "varotasks_delayed_tasks_launched gauge 1\n"
           "varotasks_older_run_stopped gauge 1\n";
}

// Text that matches by string could still be bad syntax, so a real parser reads it back. It also
// shows that a script name full of quotes and control characters leaves the text readable.
TEST(RunReportTexts, MetricsTextReadByThePrometheusParser) {
    // A machine without the parser skips the test instead of failing it.
    if (!test::prometheus_parser_installed())
        GTEST_SKIP() << test::kPython << " with prometheus_client not installed";
    RunSnapshot snapshot = rich_snapshot();
    // No table has this name, so it is counted as the single start under 'other'.
    count_job_start(snapshot, shell_job("/script/q\"uote\\back\nline\x01"));
    const Starts started = {
        {"S99TARNAGENT", 1}, {"S99UPDATE", 1}, {"S99REPORT", 2}, {"check_prefilter_PR.sh", 1}};
    std::vector<std::string> by_script;
    for (const std::string& name : table_scripts()) {
        const auto found = started.find(name);
        // The helper prints label values in single quotes and numbers as floats, so a count of 2
        // is expected as "2.0".
        by_script.push_back("  '" + name + "' " +
                            (found == started.end() ? "0" : std::to_string(found->second)) + ".0");
    }
    by_script.push_back("  'other' 1.0");
    struct {
        const char* name;
        std::string text;
        bool ended;
    } const cases[] = {
        {"under way", run_metrics_text(snapshot), false},
        {"ended", run_metrics_text(ended(snapshot, RunEnd::kHourDone, 0, kNineMarch + 9000)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::parsed_by_prometheus(c.text, "script"),
                  parsed_rich_snapshot(c.ended, by_script));
        // No sample carries a label named job.
        EXPECT_EQ(test::parsed_by_prometheus(c.text, "job"), parsed_rich_snapshot(c.ended, {}));
    }
}

// Records what the report writes, on clocks a test moves.
class RecordingSink : public ReportSink {
  public:
    // Puts the level in front of the text, so one comparison checks both the wording and the
    // priority.
    void journal(int priority, const std::string& text) override {
        const char* level = priority == LOG_WARNING  ? "warning"
                            : priority == LOG_NOTICE ? "notice"
                                                     : "other";
        lines.push_back(std::string(level) + ": " + text);
    }
    // The text is stored before the hook is called, so a hook that looks at `writes` already finds
    // it there.
    void metrics(const std::string& text) override {
        writes.push_back(text);
        if (on_metrics)
            on_metrics();
    }
    time_t wall_clock() override { return wall; }
    long long steady_milliseconds() override { return steady_ms; }

    // Moves both clocks together, so the end time and the duration agree: pass(600) puts the wall
    // clock at 1709950200 and the summary at "took 600 s".
    void pass(int seconds) {
        wall += seconds;
        steady_ms += seconds * 1000LL;
    }

    time_t wall = kNineMarch;
    // Starts away from zero, so a duration taken from the reading alone, without subtracting the
    // start, would not come out as 0 s.
    long long steady_ms = 123456;
    std::vector<std::string> lines;
    std::vector<std::string> writes;
    std::function<void()> on_metrics;  // called after each write
};

// The schedule's effects as the plain fake records them, and the same run
// with the report in between, which must run exactly the same and write the
// metrics after each slot's last job, before the pause that follows it.
TEST(RunReportSchedule, SlotsAndJobsAreCountedAndTheRunIsUnchanged) {
    // The date is the same for each row, so the rows differ only in their time of day.
    auto at = [](int hour, int min, int sec) {
        RunTime time;
        time.mday = 9;
        time.wday = 2;
        time.hour = hour;
        time.min = min;
        time.sec = sec;
        return time;
    };
    auto started = [](const char* script, unsigned long count) {
        return "varotasks_last_run_jobs_started{script=\"" + std::string(script) + "\"} " +
               std::to_string(count);
    };
    RunSettings settings;
    struct {
        const char* name;
        RunTime start;
        // The number of the clock reading that fails, counted from 1; -1 is never reached. With 2,
        // the first reading succeeds and the next one ends the run.
        int fail_time_read;
        // Empty when the schedule returns by itself. It also selects which set of checks applies
        // at the end of the loop.
        std::string expected_summary;
        // The scripts started, in the tables' order, and the delayed tasks.
        std::vector<std::string> expected_jobs;
    } const cases[] = {
        {"04:03:20, a whole hour with a delayed task and a message only",
         at(4, 3, 20),
         -1,
         "",
         {started("db_maintain.sh", 4), started("check_prefilter_PR.sh", 1),
          started("S99TARNAGENT", 1), started("S99UPDATE", 4), started("S99DIGEST", 4),
          started("S99REPORT", 15), "varotasks_delayed_tasks_launched 1"}},
        {"13:44:10 waits for slot 9",
         at(13, 44, 10),
         -1,
         "",
         {started("db_maintain.sh", 1), started("S99UPDATE", 1), started("S99DIGEST", 1),
          started("S99REPORT", 4), "varotasks_delayed_tasks_launched 0"}},
        {"02:59:30 has only the hour job",
         at(2, 59, 30),
         -1,
         "",
         {started("S99CLEANEXPIRE", 1), "varotasks_delayed_tasks_launched 0"}},
        {"the clock lost after slot 1",
         at(2, 3, 20),
         2,
         "notice: ended, no local time: 2 slots worked, 7 jobs started (none delayed), took 0 s, "
         "exit status 255",
         {started("S99CLEANEXPIRE", 1), started("db_maintain.sh", 2), started("S99UPDATE", 1),
          started("S99DIGEST", 1), started("S99REPORT", 2), "varotasks_delayed_tasks_launched 0"}},
    };
    // The line the fake records for a slot's last job. It is compared whole, so an S99REPORT start
    // with other arguments is not taken for a slot's end.
    const std::string slot_end =
        std::string("shell ") + FakeScheduleEffects::kRoot + "/script/S99REPORT -s start";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference run, without a report. Start time and clock failure match the reported run
        // below, so any difference in `ran` comes from the report.
        FakeScheduleEffects plain(c.start);
        plain.fail_time_read = c.fail_time_read;
        run_schedule(FakeScheduleEffects::kRoot, settings, c.start, plain);

        FakeScheduleEffects inner(c.start);
        inner.fail_time_read = c.fail_time_read;
        RecordingSink sink;
        RunReport report(sink);
        report.started(FakeScheduleEffects::kRoot);
        // Drops the start line, so `lines` holds only what the schedule's part of the run adds.
        sink.lines.clear();
        std::vector<std::size_t> written_after;
        // Notes how many effects had been recorded when a write came, which places each write
        // among the jobs and sleeps.
        sink.on_metrics = [&] { written_after.push_back(inner.ran.size()); };
        // Sits between the schedule and the inner fake: it has to pass each effect on and tell the
        // report about it.
        ReportingScheduleEffects reporting(inner, report);
        run_schedule(FakeScheduleEffects::kRoot, settings, c.start, reporting);
        // Covers sleeps, log lines and the exit as well as the jobs, in order.
        EXPECT_EQ(inner.ran, plain.ran);

        // Every slot ends with the same job: a write right after each.
        std::vector<std::size_t> expected_after;
        for (std::size_t i = 0; i < plain.ran.size(); ++i) {
            // A write right after entry i finds i + 1 entries recorded: if the slot's last job is
            // at index 6, the write must see 7.
            if (plain.ran[i] == slot_end)
                expected_after.push_back(i + 1);
        }
        // Taken before the write at the end is added below; afterwards the size would count one
        // slot too many.
        const unsigned long slots = expected_after.size();
        EXPECT_EQ(report.snapshot().slots_worked, slots);
        // The end between slots writes once more, before the process ends.
        if (!c.expected_summary.empty())
            expected_after.push_back(plain.ran.size() - 1);
        // When the clock is lost, the last entry is "exit 255" and the final write must come
        // before it, so that write sees one entry fewer than the whole list.
        EXPECT_EQ(written_after, expected_after);
        for (std::size_t i = 0; i < sink.writes.size(); ++i) {
            SCOPED_TRACE("metrics write " + std::to_string(i));
            const std::vector<std::string> samples = samples_of(sink.writes[i]);
            // The first writes belong to the slots, one each. A write beyond them is the one at
            // the end, which shows the run as over and the slot count unchanged.
            const bool after_slot = i < slots;
            const std::vector<std::string> expected_state = {
                after_slot ? "varotasks_run_under_way 1" : "varotasks_run_under_way 0",
                "varotasks_last_run_slots_worked " + std::to_string(after_slot ? i + 1 : slots)};
            for (const std::string& sample : expected_state) {
                EXPECT_NE(std::find(samples.begin(), samples.end(), sample), samples.end())
                    << sample << " not in\n"
                    << sink.writes[i];
            }
            // A script not started so far still has its series in each write, at 0.
            EXPECT_EQ(script_series(sink.writes[i]), every_series());
            EXPECT_EQ(sink.writes[i].find("job="), std::string::npos);
        }

        std::vector<std::string> jobs;
        for (const std::string& sample : samples_of(run_metrics_text(report.snapshot()))) {
            // Leaves out the scripts at 0 by the last two characters. A count such as 10 ends in
            // "10", not in " 0", and is kept.
            const bool started_script = sample.rfind("varotasks_last_run_jobs_started", 0) == 0 &&
                                        sample.compare(sample.size() - 2, 2, " 0") != 0;
            // The delayed count is kept even at 0, because each row states it.
            if (started_script || sample.rfind("varotasks_delayed", 0) == 0)
                jobs.push_back(sample);
        }
        EXPECT_EQ(jobs, c.expected_jobs);
        // At 02:59:30 no slot is worked and so nothing is written, although the hour's job has
        // started. Where there is a write, the last one must already hold the final state.
        if (!sink.writes.empty()) {
            EXPECT_EQ(sink.writes.back(), run_metrics_text(report.snapshot()));
        }
        // Only the end between slots is the schedule's to report, before the
        // process ends.
        if (c.expected_summary.empty()) {
            // A schedule that works to the end of its hour leaves the run under way: the summary
            // and the final metrics come from run_varotasks after the schedule has returned.
            EXPECT_EQ(sink.lines, std::vector<std::string>{});
            EXPECT_EQ(report.snapshot().end, RunEnd::kUnderWay);
        } else {
            EXPECT_EQ(sink.lines, std::vector<std::string>{c.expected_summary});
            // back() needs an entry, so the test stops here if there is none.
            ASSERT_FALSE(sink.writes.empty());
            EXPECT_NE(sink.writes.back().find("varotasks_last_run_exit_status 255\n"),
                      std::string::npos);
            // The fake records the exit and carries on, so nothing may follow it in the list.
            EXPECT_EQ(inner.ran.back(), "exit 255");
        }
    }
}

// Records the process effects of the set-up; the older run's sends come
// from the table.
class ScriptedControl : public ProcessControl {
  public:
    // Decides whether the pid read from the file counts as an older job runner. With false it is
    // reported as already gone and no stop is counted.
    bool is_job_runner(pid_t) override { return runner; }
    // The probe with signal 0 finds the process alive, and other signals get the row's result: 0
    // stands for sent, while -EPERM ends the new run.
    int send_signal(pid_t, int signal_number) override {
        return signal_number == 0 ? 0 : term_result;
    }
    // Does not wait, so the set-up's pauses cost the tests no time.
    void sleep_seconds(unsigned) override {}
    // Gives 02:20 on Saturday the 9th, with the other fields zero. The struct is filled in even
    // when the answer is false.
    bool local_time(struct tm* out) override {
        *out = {};
        out->tm_mday = 9;
        out->tm_wday = 6;
        out->tm_hour = 2;
        out->tm_min = 20;
        return time_available;
    }

    bool runner = true;
    int term_result = 0;
    bool time_available = true;
};

class RunReportRunTest : public JobRunnerRootTest {
  protected:
    std::string pid_path() const { return root_ + "/bin/varotasks.pid"; }
};

// Each row prepares the folder, the environment and the process answers, runs the whole set-up
// with a small schedule, and compares the journal exactly and each metrics write by chosen
// samples. Rows that end before the schedule expect a single write.
TEST_F(RunReportRunTest, EveryWayARunEndsIsReported) {
    const std::string pid = std::to_string(getpid());
    const std::string start = "notice: started, root " + root_ + ", pid " + pid;
    // The numbers follow from the schedule below: one S99CLEANEXPIRE and two S99REPORT make three
    // jobs, slots 10 and 11 make two, and the sink's clock is moved 600 s.
    const std::string hour_done =
        "notice: ended, hour done: 2 slots worked, 3 jobs started (none delayed), took 600 s, "
        "exit status 0";
    const std::string exit_0 = "varotasks_last_run_exit_status 0";
    const std::string exit_255 = "varotasks_last_run_exit_status 255";
    const std::string under_way = "varotasks_run_under_way 1";
    const std::string ended_run = "varotasks_run_under_way 0";
    auto slots = [](int count) {
        return "varotasks_last_run_slots_worked " + std::to_string(count);
    };
    auto started = [](const char* script, int count) {
        return "varotasks_last_run_jobs_started{script=\"" + std::string(script) + "\"} " +
               std::to_string(count);
    };
    // The hour's work begins, slot 10 and slot 11 end, the run ends.
    auto whole_hour = [&](const std::string& older_run_stopped) {
        // Four writes: one before the work, one per slot and one at the end. S99CLEANEXPIRE starts
        // before the first slot but shows only in the second write, because a job's start alone
        // writes nothing.
        return std::vector<std::vector<std::string>>{
            {older_run_stopped, under_way, slots(0), started("S99CLEANEXPIRE", 0),
             started("S99REPORT", 0)},
            {under_way, slots(1), started("S99CLEANEXPIRE", 1), started("S99REPORT", 1)},
            {under_way, slots(2), started("S99REPORT", 2)},
            {exit_0, ended_run, slots(2), started("S99REPORT", 2), older_run_stopped}};
    };
    // Shared by the early ends: the run is over and the counts are still listed, at 0.
    const std::vector<std::string> nothing_worked = {ended_run, slots(0), started("S99REPORT", 0)};
    struct {
        const char* name;
        bool unset_home;
        bool remove_bin;
        // What the pid file holds before the run; no value means there is no such file.
        std::optional<std::string> old_pid_file;
        bool runner;
        int term_result;
        bool time_available;
        int expected_status;
        std::vector<std::string> expected_lines;
        // Samples each metrics write holds (among others), in order of the writes.
        std::vector<std::vector<std::string>> expected_writes;
    } const cases[] = {
        {"no older run",
         false,
         false,
         std::nullopt,
         true,
         0,
         true,
         0,
         {start, hour_done},
         whole_hour("varotasks_older_run_stopped 0")},
        {"older run sent SIGTERM",
         false,
         false,
         "4242",
         true,
         0,
         true,
         0,
         {start, "warning: older run (pid 4242) still going: sent SIGTERM", hour_done},
         whole_hour("varotasks_older_run_stopped 1")},
        {"older run already gone",
         false,
         false,
         "4242",
         false,
         0,
         true,
         0,
         {start, "warning: older run (pid 4242) already gone", hour_done},
         whole_hour("varotasks_older_run_stopped 0")},
        {"older run not stopped",
         false,
         false,
         "4242",
         true,
         -EPERM,
         true,
         255,
         {start,
          "warning: older run (pid 4242) still going: SIGTERM could not be sent, this run ends",
          "notice: ended, older run not stopped: 0 slots worked, 0 jobs started (none delayed), "
          "took 0 s, exit status 255"},
         {joined({exit_255, "varotasks_older_run_stopped 0"}, nothing_worked)}},
        {"VARO_HOME not set",
         true,
         false,
         std::nullopt,
         true,
         0,
         true,
         0,
         {"notice: started, VARO_HOME not set, pid " + pid,
          "notice: ended, VARO_HOME not set: 0 slots worked, 0 jobs started (none delayed), "
          "took 0 s, exit status 0"},
         {joined({exit_0}, nothing_worked)}},
        {"pid file not written",
         false,
         true,
         std::nullopt,
         true,
         0,
         true,
         255,
         {start,
          "notice: ended, pid file not written: 0 slots worked, 0 jobs started (none delayed), "
          "took 0 s, exit status 255"},
         {joined({exit_255}, nothing_worked)}},
        {"no local time",
         false,
         false,
         std::nullopt,
         true,
         0,
         false,
         255,
         {start,
          "notice: ended, no local time: 0 slots worked, 0 jobs started (none delayed), took 0 s, "
          "exit status 255"},
         {joined({exit_255}, nothing_worked)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the row before left behind; it does no harm when there is no file. It also
        // leaves bin empty of the pid file, as rmdir below takes only an empty folder.
        unlink(pid_path().c_str());
        if (c.remove_bin) {
            // With no bin folder the pid file cannot be written. If the folder stayed, the row
            // would test something else, so the test stops.
            ASSERT_EQ(rmdir((root_ + "/bin").c_str()), 0);
        }
        if (c.old_pid_file)
            test::write_file(pid_path(), *c.old_pid_file);
        if (c.unset_home)
            unsetenv("VARO_HOME");
        ScriptedControl control;
        control.runner = c.runner;
        control.term_result = c.term_result;
        control.time_available = c.time_available;
        RecordingSink sink;
        RunReport report(sink);
        std::vector<std::string> at_schedule;
        // Ten minutes, two slots and three jobs of the hour.
        const Schedule schedule = [&](const std::string&, const RunSettings&, const RunTime&) {
            // Copies the writes made so far, before this schedule reports its first job.
            at_schedule = sink.writes;
            // Reported ahead of the slots, as a job of the hour that belongs to no slot.
            report.job_starts(shell_job("/script/S99CLEANEXPIRE &"));
            for (int slot = 10; slot <= 11; ++slot) {
                report.slot_begins();
                report.job_starts(shell_job("/script/S99REPORT -s start"));
                report.slot_ends();
            }
            // The clock moves only after both slots, so the 600 s show in the end time and in the
            // duration.
            sink.pass(600);
        };
        EXPECT_EQ(run_varotasks(control, schedule, report), c.expected_status);
        // Put back before the checks, as a failing ASSERT below would leave the test with
        // VARO_HOME unset.
        setenv("VARO_HOME", root_.c_str(), 1);
        // Brings bin back for the next row; where it was not removed, mkdir just fails and changes
        // nothing.
        mkdir((root_ + "/bin").c_str(), 0755);

        EXPECT_EQ(sink.lines, c.expected_lines);
        // An ASSERT, since the loop below uses the same index for both lists.
        ASSERT_EQ(sink.writes.size(), c.expected_writes.size());
        for (std::size_t i = 0; i < sink.writes.size(); ++i) {
            SCOPED_TRACE("metrics write " + std::to_string(i));
            std::vector<std::string> wanted = c.expected_writes[i];
            // Expected in each write, early ends included: the sink's clock at the start, which is
            // kNineMarch.
            wanted.push_back("varotasks_last_run_start_timestamp_seconds 1709949600");
            const std::vector<std::string> samples = samples_of(sink.writes[i]);
            for (const std::string& sample : wanted) {
                EXPECT_NE(std::find(samples.begin(), samples.end(), sample), samples.end())
                    << sample << " not in\n"
                    << sink.writes[i];
            }
        }
        for (const std::string& write : sink.writes)
            EXPECT_EQ(script_series(write), every_series());
        // More than one write means that the row reached the schedule. For the others at_schedule
        // stays empty.
        if (c.expected_writes.size() > 1) {
            // The start's file, written before the first job, holds no end.
            EXPECT_EQ(at_schedule, std::vector<std::string>{sink.writes[0]});
            // Searches the whole text, HELP and TYPE lines included, so the family must be missing
            // and not merely without a sample.
            EXPECT_EQ(sink.writes[0].find("_end_"), std::string::npos);
            EXPECT_EQ(sink.writes[0].find("exit_status"), std::string::npos);
            EXPECT_NE(
                sink.writes.back().find("varotasks_last_run_end_timestamp_seconds 1709950200\n"
                                        "# HELP varotasks_last_run_exit_status"),
                std::string::npos);
        }
    }
}

// Runs the same set-up once without and once with a report and compares the debug logs. The silent
// run comes first and is the reference.
TEST_F(RunReportRunTest, TheReportLeavesTheDebugLogAsItWas) {
    const Schedule schedule = [](const std::string&, const RunSettings&, const RunTime&) {};
    std::vector<std::vector<std::string>> logs;
    for (bool reported : {false, true}) {
        SCOPED_TRACE(reported ? "reported" : "silent");
        // Written again for each pass, so both runs meet the same older run and log the same steps
        // about it.
        test::write_file(pid_path(), "4242");
        // Each log must hold one run only; otherwise the second would also contain the first.
        unlink(log_file().c_str());
        ScriptedControl control;
        RecordingSink sink;
        RunReport report(sink);
        EXPECT_EQ(
            reported ? run_varotasks(control, schedule, report) : run_varotasks(control, schedule),
            0);
        // Three lines with the report: the start, the older run and the summary. The silent run is
        // never given the sink, so nothing can reach it.
        EXPECT_EQ(sink.lines.size(), reported ? 3u : 0u);
        // The times differ between two runs, so they are taken off before comparing.
        logs.push_back(log_lines_without_time(log_file()));
    }
    EXPECT_EQ(logs[1], logs[0]);
    // Two empty logs would be equal as well, so a minimum length keeps the comparison meaningful.
    EXPECT_GE(logs[0].size(), 8u) << "the run logged too little to compare";
}

TEST(RunReportSink, TheSystemSinkWritesTheLogAndTheMetricsFile) {
    test::ScopedTempDir dir;
    const std::string log = dir / "log";
    const std::string folder = dir / "metrics";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    SystemReportSink sink(log.c_str(), folder.c_str());

    // No logger yet: the line is lost, and said so with the next one.
    sink.journal(LOG_NOTICE, "before any logger");
    test::DatagramReceiver logger(log);
    ASSERT_TRUE(logger.bound());
    // Taken after the receiver has opened its socket, so a difference later can only come from the
    // sink.
    const std::set<int> before = test::open_descriptors();
    sink.journal(LOG_NOTICE, "started, root /r, pid 1");
    sink.journal(LOG_WARNING, "older run (pid 2) already gone");
    EXPECT_EQ(test::open_descriptors(), before) << "a descriptor kept between lines";
    const std::vector<std::string> datagrams = logger.take_all();
    // A syslog header with program name and pid. The day is padded with a blank, and the brackets
    // are escaped because the whole is a regular expression.
    const std::string header =
        "[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
        "varotasks\\[" +
        std::to_string(getpid()) + "\\]: ";
    // Two lines were sent since the receiver was bound, and the note about the lost one comes
    // ahead of them. The checks below index into the list, so a wrong count stops the test.
    ASSERT_EQ(datagrams.size(), 3u);
    // The number in front is facility times 8 plus severity: 28 is 3 * 8 + 4, a daemon's warning.
    // A notice, as in the start line, is 3 * 8 + 5 = 29.
    EXPECT_TRUE(test::matches_whole(datagrams[0], "<28>" + header +
                                                      "journal lines lost: 1 \\(the system log "
                                                      "did not take them at once\\)"))
        << datagrams[0];
    EXPECT_TRUE(test::matches_whole(datagrams[1], "<29>" + header + "started, root /r, pid 1"))
        << datagrams[1];
    EXPECT_TRUE(
        test::matches_whole(datagrams[2], "<28>" + header + "older run \\(pid 2\\) already gone"))
        << datagrams[2];

    sink.metrics("varotasks_older_run_stopped 0\n");
    EXPECT_EQ(test::read_file(folder + "/varotasks.prom"), "varotasks_older_run_stopped 0\n");
    struct stat status;
    ASSERT_EQ(stat((folder + "/varotasks.prom").c_str(), &status), 0);
    // The mask keeps all the permission bits, so the mode must be exactly 0644: readable for other
    // accounts, writable only for the owner.
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    // No folder named, or one that is not there: nothing written, nothing made.
    const std::string missing = dir / "missing";
    // A null folder turns the metrics off, and the call must simply return.
    SystemReportSink unset(log.c_str(), nullptr);
    SystemReportSink absent(log.c_str(), missing.c_str());
    unset.metrics("x 1\n");
    absent.metrics("x 1\n");
    // The sink must not create a folder it was pointed at; a wrong path stays without effect.
    EXPECT_FALSE(test::path_exists(missing));
}

TEST(RunReportSink, TheFolderComesFromTheEnvironment) {
    test::ScopedTempDir dir;
    // Set before the sink is made, since a sink built without arguments has only the environment
    // to take its folder from.
    const test::ScopedEnvironment folder(VARO_METRICS_FOLDER_VARIABLE, dir.path());
    SystemReportSink sink;
    sink.metrics("varotasks_older_run_stopped 1\n");
    EXPECT_EQ(test::read_file(dir / "varotasks.prom"), "varotasks_older_run_stopped 1\n");
}

}  // namespace
}  // namespace jobrunner
