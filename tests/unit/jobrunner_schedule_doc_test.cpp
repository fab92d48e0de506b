// varotasks(8)'s SCHEDULE section against the schedule's own tables: both
// are read into the same rows (hour or setting, job, when, how), so that a
// job moved, added or dropped on one side only fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_settings.h"
#include "schedule.h"

namespace {

using jobrunner::Job;
using jobrunner::Launch;
using jobrunner::RunSettings;
using jobrunner::RunTime;

using Row = std::vector<std::string>;  // the columns of one table row

// "/script/db_maintain.sh analyze &" gives "db_maintain.sh analyze": the
// script's name and its arguments, but for paths and the background mark.
std::string shown_job(const Job& job) {
    std::istringstream words(job.suffix);
    std::string word;
    std::string shown;
    words >> word;
    shown = word.substr(word.rfind('/') + 1);
    while (words >> word) {
        if (word != "&" && word[0] != '/')
            shown += " " + word;
    }
    return shown;
}

std::string how(const Job& job) {
    if (job.launch == Launch::kShuffled)
        return "delayed";
    const std::string suffix = job.suffix;
    return suffix.size() >= 2 && suffix.compare(suffix.size() - 2, 2, " &") == 0 ? "background"
                                                                                 : "waited for";
}

std::vector<Job> launched(const std::vector<Job>& jobs) {
    std::vector<Job> kept;
    for (const Job& job : jobs) {
        if (job.launch != Launch::kLogOnly)
            kept.push_back(job);
    }
    return kept;
}

bool has(const std::vector<Job>& jobs, const Job& job) {
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const Job& other) { return std::string(other.suffix) == job.suffix; });
}

std::vector<Job> jobs_at(int hour, int minute, int mday, const RunSettings& settings) {
    RunTime time;
    time.hour = hour;
    time.min = minute;
    time.mday = mday;
    time.wday = settings.bif_feedback_wday;
    return launched(jobrunner::hour_jobs(time, settings));
}

// Settings under which no job moves into an hour of its own.
RunSettings settings_without_moving_jobs() {
    RunSettings settings;
    settings.mgr_restart_hour = 99;
    settings.bif_feedback_enable = false;
    return settings;
}

// When a job of `hour` runs, from the runs that do and do not start it.
std::string when(int hour, const Job& job, const RunSettings& settings) {
    const bool late_run = has(jobs_at(hour, 30, 3, settings), job);
    const bool other_days = has(jobs_at(hour, 0, 1, settings), job);
    if (!other_days)
        return late_run ? "days divisible by 3" : "days divisible by 3, first 8 minutes";
    return late_run ? "every run" : "first 8 minutes";
}

// The jobs a setting brings into the hour it names: those of that hour with
// the setting on and not with it off, the same in two hours.
void add_moved_jobs(std::set<Row>& rows, const char* setting, const RunSettings& off,
                    RunSettings (*at_hour)(RunSettings, int)) {
    for (const int hour : {6, 9}) {
        const RunSettings on = at_hour(off, hour);
        for (const Job& job : jobs_at(hour, 0, 3, on)) {
            if (!has(jobs_at(hour, 0, 3, off), job))
                rows.insert({setting, shown_job(job), when(hour, job, on), how(job)});
        }
    }
}

std::set<Row> hour_rows_of_the_code() {
    const RunSettings off = settings_without_moving_jobs();
    std::set<Row> rows;
    for (int hour = 0; hour < 24; ++hour) {
        for (const Job& job : jobs_at(hour, 0, 3, off))
            rows.insert({std::to_string(hour), shown_job(job), when(hour, job, off), how(job)});
    }
    add_moved_jobs(rows, "mgr_restart_hour", off, [](RunSettings s, int hour) {
        s.mgr_restart_hour = hour;
        return s;
    });
    add_moved_jobs(rows, "bif_feedback_hour", off, [](RunSettings s, int hour) {
        s.bif_feedback_enable = true;
        s.bif_feedback_hour = hour;
        return s;
    });
    return rows;
}

// "0 3 6 9", "10", or "0 to 11" for every slot.
std::string slots_text(const std::vector<int>& slots) {
    if (slots.size() == 12)
        return "0 to 11";
    std::string text;
    for (const int slot : slots)
        text += (text.empty() ? "" : " ") + std::to_string(slot);
    return text;
}

std::vector<int> slots_of(const Job& job, int hour) {
    std::vector<int> slots;
    for (int slot = 0; slot < 12; ++slot) {
        if (has(jobrunner::slot_jobs(slot, hour), job))
            slots.push_back(slot);
    }
    return slots;
}

std::set<Row> slot_rows_of_the_code() {
    std::set<Row> rows;
    for (int slot = 0; slot < 12; ++slot) {
        for (int hour = 0; hour < 24; ++hour) {
            for (const Job& job : launched(jobrunner::slot_jobs(slot, hour))) {
                std::string hours;
                for (int other = 0; other < 24; ++other) {
                    if (!slots_of(job, other).empty())
                        hours += (hours.empty() ? "" : " ") + std::to_string(other);
                }
                if (hours.size() > 60)
                    hours = "every hour";
                rows.insert({slots_text(slots_of(job, hour)), shown_job(job), hours, how(job)});
            }
        }
    }
    return rows;
}

// The rows of the page's tables in its SCHEDULE section, in order: each
// table's rows after its format and heading lines.
std::vector<std::set<Row>> tables_of_the_page() {
    std::ifstream page(VARO_TEST_SOURCE_DIR "/docs/varotasks.8");
    std::vector<std::set<Row>> tables;
    std::string line;
    bool in_section = false;
    int skip = 0;
    bool in_table = false;
    while (std::getline(page, line)) {
        if (line.rfind(".SH ", 0) == 0)
            in_section = line == ".SH SCHEDULE";
        if (!in_section)
            continue;
        if (line == ".TS") {
            tables.emplace_back();
            in_table = true;
            skip = 2;
        } else if (line == ".TE") {
            in_table = false;
        } else if (in_table && skip > 0) {
            --skip;
        } else if (in_table) {
            Row row;
            std::istringstream columns(line);
            for (std::string column; std::getline(columns, column, '\t');)
                row.push_back(column);
            tables.back().insert(row);
        }
    }
    return tables;
}

std::string listed(const std::set<Row>& rows) {
    std::string text;
    for (const Row& row : rows) {
        for (const std::string& column : row)
            text += column + " | ";
        text += "\n";
    }
    return text;
}

TEST(JobrunnerScheduleDoc, TheManPageTablesAreTheCodesTables) {
    const std::vector<std::set<Row>> tables = tables_of_the_page();
    ASSERT_EQ(tables.size(), 2u) << "the SCHEDULE section's hour and slot tables";
    EXPECT_EQ(listed(tables[0]), listed(hour_rows_of_the_code()));
    EXPECT_EQ(listed(tables[1]), listed(slot_rows_of_the_code()));
}

}  // namespace
