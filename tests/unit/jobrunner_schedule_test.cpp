// The maintenance schedule: its choices as tables, and the loop driven by a
// recording fake whose clock advances with every sleep and waited-for job.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_schedule_effects.h"
#include "schedule.h"

namespace jobrunner {
namespace {

// Builds a start time. The default weekday 2 differs from the default feedback weekday 0 in
// settings_with, so the feedback job appears only in cases that ask for its day.
RunTime at(int hour, int min, int sec = 0, int mday = 9, int wday = 2) {
    RunTime time;
    time.mday = mday;
    time.wday = wday;
    time.hour = hour;
    time.min = min;
    time.sec = sec;
    return time;
}

// The defaults are the values read_run_settings is expected to return when there is no settings
// file: 23, on, 5 and 0.
RunSettings settings_with(int restart_hour = 23, bool feedback = true, int feedback_hour = 5,
                          int feedback_wday = 0) {
    RunSettings settings;
    settings.mgr_restart_hour = restart_hour;
    settings.bif_feedback_enable = feedback;
    settings.bif_feedback_hour = feedback_hour;
    settings.bif_feedback_wday = feedback_wday;
    return settings;
}

// Reduces jobs to the numbers that identify their rows. The order is kept, so comparing the lists
// also checks the order of launching.
std::vector<int> call_sites(const std::vector<Job>& jobs) {
    std::vector<int> sites;
    for (const Job& job : jobs) {
        sites.push_back(job.call_site);
    }
    return sites;
}

TEST(ScheduleHourJobs, RowsChosenByTimeAndSettings) {
    // Weekdays count from Sunday as 0, as in tm_wday.
    const int kSunday = 0, kMonday = 1;
    // Neighbouring rows mark where a job's window closes. The feedback job 360 is chosen at
    // 05:07:59 but not at 05:08:00, and only with the right weekday, the right hour and the switch
    // on. The restart job 390 follows the configured hour, so it can join the jobs of any hour; at
    // hour 2 it goes ahead of 430 and 440.
    struct Case {
        const char* name;
        RunTime time;
        RunSettings settings;
        std::vector<int> expected;
    } cases[] = {
        {"02:03 on the 9th", at(2, 3, 20), settings_with(), {430, 440}},
        {"02:08 drops analyze", at(2, 8), settings_with(), {430}},
        {"13:44 has no rows", at(13, 44, 10), settings_with(), {}},
        {"hour 0 on the 3rd purges logs", at(0, 0, 0, 3), settings_with(), {349, 370, 401, 408}},
        {"hour 0 on the 4th", at(0, 0, 0, 4), settings_with(), {370, 401, 408}},
        {"hour 0 on the 30th", at(0, 30, 0, 30), settings_with(), {349, 370, 401, 408}},
        {"hour 1", at(1, 40), settings_with(), {420}},
        {"03:05", at(3, 5), settings_with(), {379, 454}},
        {"03:30 only the doer", at(3, 30), settings_with(), {379}},
        {"04:03", at(4, 3), settings_with(), {467, 488, 496}},
        {"04:08 only the IBE message", at(4, 8), settings_with(), {496}},
        {"22:05", at(22, 5), settings_with(), {508}},
        {"22:10", at(22, 10), settings_with(), {}},
        {"23:03 restarts then purges folders", at(23, 3), settings_with(), {390, 520}},
        {"23:08", at(23, 8), settings_with(), {}},
        {"restart at 2, 02:05", at(2, 5), settings_with(2), {390, 430, 440}},
        {"restart at 2, 02:10", at(2, 10), settings_with(2), {430}},
        {"restart at 0 comes before the hour's choice",
         at(0, 7, 0, 3),
         settings_with(0),
         {349, 370, 390, 401, 408}},
        {"feedback Sunday 05:00", at(5, 0, 0, 9, kSunday), settings_with(), {360}},
        {"feedback Sunday 05:07", at(5, 7, 59, 9, kSunday), settings_with(), {360}},
        {"feedback Sunday 05:08", at(5, 8, 0, 9, kSunday), settings_with(), {}},
        {"feedback Monday 05:00", at(5, 0, 0, 9, kMonday), settings_with(), {}},
        {"feedback Sunday 06:00", at(6, 0, 0, 9, kSunday), settings_with(), {}},
        {"feedback off", at(5, 0, 0, 9, kSunday), settings_with(23, false), {}},
        {"feedback at 0 on Monday the 3rd",
         at(0, 1, 0, 3, kMonday),
         settings_with(23, true, 0, kMonday),
         {349, 360, 370, 401, 408}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_sites(hour_jobs(c.time, c.settings)), c.expected);
    }
}

TEST(ScheduleSlotJobs, RowsChosenBySlotAndHour) {
    // The rows of a slot that performs an update. The last one, 606, belongs to each slot and
    // comes after the slot's other jobs.
    const std::vector<int> kUpdate = {545, 553, 561, 606};
    // Updates fall on slots 0, 3, 6 and 9, that is, every 15 minutes. Slots 3, 7 and 10 each add a
    // report of their own, and the hour matters just for 596, which joins slot 10 at hours 12 and
    // 22 and not at 13.
    struct Case {
        const char* name;
        int slot;
        int hour;
        std::vector<int> expected;
    } cases[] = {
        {"slot 0", 0, 2, kUpdate},
        {"slot 1", 1, 2, {606}},
        {"slot 2", 2, 2, {606}},
        {"slot 3 adds the -t report", 3, 2, {545, 553, 561, 570, 606}},
        {"slot 4", 4, 2, {606}},
        {"slot 5", 5, 2, {606}},
        {"slot 6", 6, 2, kUpdate},
        {"slot 7", 7, 2, {580, 606}},
        {"slot 8", 8, 2, {606}},
        {"slot 9", 9, 2, kUpdate},
        {"slot 10 at hour 2", 10, 2, {590, 606}},
        {"slot 10 at hour 12", 10, 12, {590, 596, 606}},
        {"slot 10 at hour 22", 10, 22, {590, 596, 606}},
        {"slot 10 at hour 13", 10, 13, {590, 606}},
        {"slot 11 at hour 12", 11, 12, {606}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_sites(slot_jobs(c.slot, c.hour)), c.expected);
    }
}

TEST(ScheduleSlots, FirstSlotAndSleep) {
    // A slot is five minutes long. The last minute of a slot counts towards the next one, which is
    // then waited for: 44:10 gives slot 9 and 60 - 10 = 50 seconds, up to 45:00. In any other
    // minute the current slot is worked through at once, even at 05:59. Minute 59 gives 12, one
    // past the last slot, so no slot is left in this hour.
    struct Case {
        const char* name;
        int minute, second;
        int slot;
        bool sleeps;
        unsigned sleep_seconds;
    } cases[] = {
        {"03:20 works through slot 0 at once", 3, 20, 0, false, 0},
        {"00:00", 0, 0, 0, false, 0},
        {"44:10 waits for 45", 44, 10, 9, true, 50},
        {"04:00 waits a full minute", 4, 0, 1, true, 60},
        {"05:59", 5, 59, 1, false, 0},
        {"54:30", 54, 30, 11, true, 30},
        {"59:30 leaves no slot", 59, 30, 12, true, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotStep step = first_slot(c.minute, c.second);
        EXPECT_EQ(step.slot, c.slot);
        EXPECT_EQ(step.sleeps, c.sleeps);
        EXPECT_EQ(step.sleep_seconds, c.sleep_seconds);
    }
}

TEST(ScheduleSlots, NextSlotAndSleepFromTheClock) {
    // Unlike the first slot, the next one is never the slot the clock is in, and there is a wait
    // before it. 12:05 is 125 seconds into slot 2, so the wait is 300 - 125 = 175 seconds until
    // slot 3. From minute 55 on, the count returns to slot 0 of the following hour.
    struct Case {
        const char* name;
        int minute, second;
        int slot;
        unsigned sleep_seconds;
    } cases[] = {
        {"03:40", 3, 40, 1, 80},
        {"05:20", 5, 20, 2, 280},
        {"12:05 skips slots 1 and 2", 12, 5, 3, 175},
        {"54:59", 54, 59, 11, 1},
        {"55:05 goes round to slot 0", 55, 5, 0, 295},
        {"59:59", 59, 59, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotStep step = next_slot(c.minute, c.second);
        EXPECT_EQ(step.slot, c.slot);
        EXPECT_TRUE(step.sleeps);
        EXPECT_EQ(step.sleep_seconds, c.sleep_seconds);
    }
}

// Runs the whole schedule against the fake and returns the launches and sleeps as short lines. The
// time is given here as well as to the fake's clock, and the two have to agree, or the first slot
// would be chosen for a different moment than the clock shows.
Lines run_with(FakeScheduleEffects& effects, const RunTime& time,
               const RunSettings& settings = settings_with()) {
    run_schedule(FakeScheduleEffects::kRoot, settings, time, effects);
    return effects.launches();
}

// Waited-for jobs of a slot take 15 seconds in all.
int report_takes_15(const std::string& command) {
    // This report is the last job of each slot. Its 15 seconds and the 5 second sleep after it
    // leave the clock 20 seconds further on.
    return command.find("S99REPORT -s start") != std::string::npos ? 15 : 0;
}

// The launches of rows 545, 553 and 561 in their order. The report that closes each slot is not
// included and is listed separately in the expectations.
const Lines kUpdateJobs = {"shell S99UPDATE start", "shell S99DIGEST &",
                           "shell db_maintain.sh reindex &"};

// Puts the parts one after another without dropping repeats, so an expected run can be written
// down slot by slot.
Lines join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The first or the last `count` lines (all of them when there are fewer).
Lines first_lines(const Lines& lines, size_t count) {
    // Limiting the count keeps the iterator inside the list; a run that is too short then fails
    // the comparison instead of reading past the end.
    return Lines(lines.begin(), lines.begin() + std::min(count, lines.size()));
}
Lines last_lines(const Lines& lines, size_t count) {
    return Lines(lines.end() - std::min(count, lines.size()), lines.end());
}

TEST(ScheduleLoop, RunAt020320WorksThroughAllTwelveSlots) {
    FakeScheduleEffects effects(at(2, 3, 20));
    effects.job_seconds = report_takes_15;
    const Lines report = {"shell S99REPORT -s start"};
    // A slot begun on its boundary, such as 05:00, reaches 05:15 with the report and 05:20 with
    // the short sleep, which leaves 280 seconds until 10:00.
    const Lines to_next = {"sleep 5", "sleep 280"};
    // Slot 0 differs from the others because the run starts inside it: 03:20 plus 15 and 5 seconds
    // is 03:40, so 80 seconds remain until 05:00. After slot 11 there is no sleep, as the run ends
    // there.
    Lines expected = join({
        {"shell S99CLEANEXPIRE &", "shell db_maintain.sh analyze &"},
        kUpdateJobs,
        report,
        {"sleep 5", "sleep 80"},  // slot 0
        report,
        to_next,  // slot 1
        report,
        to_next,  // slot 2
        kUpdateJobs,
        {"shell S99REPORT -t start"},
        report,
        to_next,  // slot 3
        report,
        to_next,  // slot 4
        report,
        to_next,  // slot 5
        kUpdateJobs,
        report,
        to_next,  // slot 6
        {"shell S99REPORT -h start"},
        report,
        to_next,  // slot 7
        report,
        to_next,  // slot 8
        kUpdateJobs,
        report,
        to_next,  // slot 9
        {"shell S99REPORT -d start"},
        report,
        to_next,  // slot 10
        report,   // slot 11
    });
    EXPECT_EQ(run_with(effects, at(2, 3, 20)), expected);
}

TEST(ScheduleLoop, RunAt134410WaitsForSlot9) {
    FakeScheduleEffects effects(at(13, 44, 10));
    effects.job_seconds = report_takes_15;
    // Minute 44 is the last of slot 8, so the run first waits 50 seconds for 13:45 and then works
    // through slots 9, 10 and 11. Hour 13 has no hour jobs and no purge by database size in slot
    // 10.
    Lines expected = join({
        {"sleep 50"},
        kUpdateJobs,
        {"shell S99REPORT -s start", "sleep 5", "sleep 280"},
        {"shell S99REPORT -d start", "shell S99REPORT -s start", "sleep 5", "sleep 280"},
        {"shell S99REPORT -s start"},
    });
    EXPECT_EQ(run_with(effects, at(13, 44, 10)), expected);
}

TEST(ScheduleLoop, RunInMinute59LaunchesOnlyTheHourJobs) {
    // At 02:59:30 the first slot comes out as 12, so no slot job is launched, but the 30 seconds
    // to the full hour are still slept. The analyze job is missing because its window closed early
    // in the hour.
    FakeScheduleEffects effects(at(2, 59, 30));
    EXPECT_EQ(run_with(effects, at(2, 59, 30)), (Lines{"shell S99CLEANEXPIRE &", "sleep 30"}));
}

// The run's first update takes `seconds`; every other job none.
std::function<int(const std::string&)> first_update_takes(int seconds) {
    // Copies of a std::function copy the lambda in it. Keeping the count behind a shared pointer
    // makes all copies use the same one, so the delay is given just once.
    auto updates = std::make_shared<int>(0);
    return [updates, seconds](const std::string& command) {
        // The count is touched only when the command is an update, because the right side of && is
        // not evaluated otherwise.
        return command.find("S99UPDATE") != std::string::npos && (*updates)++ == 0 ? seconds : 0;
    };
}

TEST(ScheduleLoop, OverrunSlotsAreSkipped) {
    FakeScheduleEffects effects(at(2, 3, 20));
    // The update of slot 0 ends at 02:12:00.
    effects.job_seconds = first_update_takes(520);
    Lines ran = run_with(effects, at(2, 3, 20));
    // From 02:12:00 the short sleep leads to 02:12:05, and the next boundary is 02:15, 175 seconds
    // away. That is slot 3, so slots 1 and 2 are dropped and not made up for, and the second
    // update is followed by the -t report.
    Lines expected_start = join({
        {"shell S99CLEANEXPIRE &", "shell db_maintain.sh analyze &"},
        kUpdateJobs,
        {"shell S99REPORT -s start", "sleep 5", "sleep 175"},
        kUpdateJobs,
        {"shell S99REPORT -t start"},
    });
    EXPECT_EQ(first_lines(ran, expected_start.size()), expected_start);
}

TEST(ScheduleLoop, OverrunIntoMinute55GoesOnThroughTheNextHour) {
    FakeScheduleEffects effects(at(11, 3, 20));
    // The update of slot 0 ends at 11:56:00; the next slot is 0 of hour 12,
    // whose slot 10 purges by database size.
    effects.job_seconds = first_update_takes(3160);
    Lines ran = run_with(effects, at(11, 3, 20));
    // 11:03:20 plus 3160 seconds is 11:56:00. After the short sleep 235 seconds remain until
    // 12:00, where slot 0 runs again with its update. Jobs take no time from here on, so the later
    // waits are 295 seconds.
    Lines expected_start = join({kUpdateJobs,
                                 {"shell S99REPORT -s start", "sleep 5", "sleep 235"},
                                 kUpdateJobs,
                                 {"shell S99REPORT -s start", "sleep 5", "sleep 295"},
                                 {"shell S99REPORT -s start"}});
    EXPECT_EQ(first_lines(ran, expected_start.size()), expected_start);
    // Slots 10 and 11 of hour 12. The purge appears because the hour is taken from the clock at
    // that point; the starting hour 11 would not bring it.
    Lines expected_end = {"shell S99REPORT -d start",
                          "shell purge_by_dbsize.sh &",
                          "shell S99REPORT -s start",
                          "sleep 5",
                          "sleep 295",
                          "shell S99REPORT -s start"};
    EXPECT_EQ(last_lines(ran, expected_end.size()), expected_end);
}

// The clock is stepped right after a slot's last job. A step back of up to an
// hour holds the following slots until the clock is past the slot just worked
// through, so each runs once; a longer one is taken as the clock reads, as is
// any step forward, whatever the time of day it lands on.
TEST(ScheduleLoop, ClockStepsHoldOnlyWhatWouldRunAgain) {
    // Counted in days since 1970-01-01. The clock steps need a date because some of them cross
    // midnight, where the time of day alone cannot tell back from forward.
    const long kMarch9 = 19791;  // 2024-03-09
    // An undisturbed run has 12 reports and 4 updates. From 02:00 the third report falls at 02:10
    // in slot 2. Going back 25 seconds gives 02:09:35, from where slot 2 would come up again;
    // holding it keeps the count at 12. Going 20 minutes forward gives 02:30, so slots 7 to 11
    // follow the first three: 3 + 5 = 8 reports, with updates in slots 0 and 9 alone.
    struct Case {
        const char* name;
        RunTime start;
        int after_report;  // the step follows this report (slot's last job)
        int step_seconds;  // negative: back
        int reports, updates;
    } cases[] = {
        {"25 s back, into slot 1", at(2, 0, 0), 3, -25, 12, 4},
        {"40 minutes back", at(2, 0, 0), 3, -2400, 12, 4},
        {"a whole hour back", at(2, 0, 0), 3, -3600, 12, 4},
        // 02:10 less 62 minutes reads 01:08, whose next boundary is slot 2 of
        // hour 1: more than an hour back, so slots 2 to 11 run from 01:10.
        {"62 minutes back is taken as it reads", at(2, 0, 0), 3, -3720, 13, 4},
        {"10 minutes back across midnight", at(0, 0, 0), 2, -600, 12, 4},
        // 02:10 plus 23.5 hours reads 01:40 of the next day: slots 9 to 11
        // follow at once, as after any step forward.
        {"23.5 hours forward", at(2, 0, 0), 3, 84600, 6, 2},
        {"20 minutes forward", at(2, 0, 0), 3, 1200, 8, 2},
    };
    // Not const, because the date is filled into the start time of each case.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.start.day = kMarch9;
        FakeScheduleEffects effects(c.start);
        int reports = 0;
        effects.job_seconds = [&](const std::string& command) {
            const bool last_of_slot = command.find("S99REPORT -s start") != std::string::npos;
            // The report count rises for report commands alone, and the step is returned as the
            // duration of the chosen one. A negative duration moves the fake clock back.
            return last_of_slot && ++reports == c.after_report ? c.step_seconds : 0;
        };
        const Lines ran = run_with(effects, c.start);
        const auto count = [&](const std::string& line) {
            return std::count(ran.begin(), ran.end(), line);
        };
        EXPECT_EQ(count("shell S99REPORT -s start"), c.reports);
        EXPECT_EQ(count("shell S99UPDATE start"), c.updates);
        for (const std::string& line : ran) {
            // rfind from position 0 matches only at the start of the line. No single sleep may
            // exceed one slot, so even while slots are held the clock is read again after at most
            // 300 seconds.
            if (line.rfind("sleep ", 0) == 0) {
                EXPECT_LE(std::stoi(line.substr(6)), 300) << line;
            }
        }
    }
}

TEST(ScheduleLoop, NoLocalTimeEndsTheRunWith255) {
    FakeScheduleEffects effects(at(2, 3, 20));
    // The start time is passed in, so the reading that fails is one made after a slot's jobs and
    // the short sleep. The run then logs the failure and exits instead of guessing the next slot.
    effects.fail_time_read = 1;
    run_schedule(FakeScheduleEffects::kRoot, settings_with(), at(2, 3, 20), effects);
    Lines expected_end = {"shell /inst/script/S99REPORT -s start", "sleep 5",
                          "log 0 main (620) Cannot get local time", "exit 255"};
    // Compares the full record and not just the launches, since the log line and the exit have to
    // be seen as well.
    EXPECT_EQ(last_lines(effects.ran, expected_end.size()), expected_end);
}

// How each kind of job is announced and launched; the rows' own texts are
// in the table of the system's texts.
TEST(ScheduleLaunch, EachKindIsAnnouncedAndLaunchedInItsOrder) {
    // The kinds differ in where the message goes: before the launch for kShell and kShuffled,
    // after it for kShellLogAfter, and alone for kLogOnly. A job without a script path uses the
    // root itself as its command.
    const Job jobs[] = {
        {"/script/a &", Launch::kShell, nullptr, "run %s", 1},
        {"/script/b", Launch::kShellLogAfter, nullptr, "ran %s", 2},
        {"/script/c", Launch::kShuffled, "TaskC", "delay %s", 3},
        {nullptr, Launch::kLogOnly, nullptr, "only said", 4},
        {nullptr, Launch::kShell, nullptr, "the root alone: %s", 5},
    };
    FakeScheduleEffects effects(at(2, 0));
    // The command text is handed in by the caller and reused from job to job. Starting with old
    // content shows that it is replaced and not appended to.
    std::string command = "left over from an earlier job";
    launch_jobs("/r", std::vector<Job>(std::begin(jobs), std::end(jobs)), command, effects);
    EXPECT_EQ(effects.ran,
              (Lines{"log 0 main (1) run /r/script/a &", "shell /r/script/a &", "shell /r/script/b",
                     "log 0 main (2) ran /r/script/b", "log 0 main (3) delay /r/script/c",
                     "shuffled TaskC /r/script/c", "log 0 main (4) only said",
                     "log 0 main (5) the root alone: /r", "shell /r"}));
}

// Only the script's own path follows the installation root: the folders the
// purge empties are always those of the default root.
TEST(ScheduleLaunch, FolderPurgeKeepsTheDefaultRootsFolders) {
    const std::vector<Job> jobs = hour_jobs(at(23, 0), settings_with());
    ASSERT_FALSE(jobs.empty());
    const Job purge = jobs.back();
    // Stops the test if another job has become the last one of this hour, because the comparison
    // below holds for the folder purge alone.
    ASSERT_EQ(purge.call_site, 520);
    // Launches the purge alone under the given root and returns the full record, log line
    // included.
    const auto launched = [&](const char* root) {
        FakeScheduleEffects effects(at(23, 0));
        std::string command;
        launch_jobs(root, {purge}, command, effects);
        return effects.ran;
    };
    const Lines under_default = launched("/opt/kelp/varo");
    Lines expected = under_default;
    for (std::string& line : expected) {
        // Finds the script's own path by the root followed by /script/. Only the part with the
        // root is replaced, so folders of the default root named later in the line stay as they
        // are, which is what the run under /inst has to show.
        const std::string::size_type at = line.find("/opt/kelp/varo/script/");
        ASSERT_NE(at, std::string::npos) << line;
        line.replace(at, strlen("/opt/kelp/varo"), "/inst");
    }
    EXPECT_EQ(launched("/inst"), expected);
}

TEST(ScheduleLaunch, MessageReceivesTheWholeCommand) {
    // The command takes the place of %s. A message without a placeholder comes back unchanged, and
    // the command is not appended to it.
    EXPECT_EQ(expand_message("execute command: %s", "/r/script/x &"),
              "execute command: /r/script/x &");
    EXPECT_EQ(expand_message("Time to perform IBE Job", "/r"), "Time to perform IBE Job");
    // A root of 5000 characters shows that the message is not cut to a fixed length, unlike the
    // settings and pid paths.
    std::string long_root(5000, 'r');
    EXPECT_EQ(expand_message("execute command: %s", long_root), "execute command: " + long_root);
}

}  // namespace
}  // namespace jobrunner
