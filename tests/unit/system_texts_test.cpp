// The texts the programs hand to the rest of the system (commands, process
// filters, the version, the jobs of the schedule and what the log says of
// them), each written out once, as the programs give them. The tests of the
// behaviour around these texts take them from the code and do not spell
// them again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_check.h"
#include "debug_log.h"
#include "fake_schedule_effects.h"
#include "last_run_file.h"
#include "last_run_guard.h"
#include "schedule.h"
#include "task_cmd_mapping.h"
#include "varomgrmon.h"

namespace {

using jobrunner::Job;

// The root the texts are shown under: the installation's default one.
constexpr char kRoot[] = "/opt/kelp/varo";

// The job of the schedule with this call site, from the hour rows (over
// every hour, with settings that let each row apply once) or the slot rows.
const Job* job_at(int call_site) {
    // Filled on the first call and left unchanged afterwards, so the pointers handed out into its
    // elements stay valid for the rest of the run. Adding to it or clearing it after a pointer has
    // been returned could leave that pointer dangling.
    static std::vector<Job> all;
    if (all.empty()) {
        jobrunner::RunSettings settings;
        // These values have to agree with the loop below: hours 23 and 5 both lie in the 0 to 23
        // it walks, and weekday 0 equals the time.wday it sets. If the two drift apart, a row that
        // depends on them may never be collected, and its call site then ends in the null return.
        settings.mgr_restart_hour = 23;
        settings.bif_feedback_enable = true;
        settings.bif_feedback_hour = 5;
        settings.bif_feedback_wday = 0;
        for (int hour = 0; hour < 24; ++hour) {
            jobrunner::RunTime time;
            // The day of the month and the weekday stay fixed while only the hour moves, so the
            // list holds what the schedule gives for one single day. A row bound to another date
            // or weekday would need these two values changed, or a further pass.
            time.mday = 3;
            time.wday = 0;
            time.hour = hour;
            for (const Job& job : jobrunner::hour_jobs(time, settings)) {
                all.push_back(job);
            }
            // The bound is inclusive because kLastSlot is itself a valid slot. The slots are
            // walked again for each hour, as slot_jobs takes the hour too, so one slot row can
            // enter the list many times.
            for (int slot = 0; slot <= jobrunner::kLastSlot; ++slot) {
                for (const Job& job : jobrunner::slot_jobs(slot, hour)) {
                    all.push_back(job);
                }
            }
        }
    }
    // The first match wins. A job collected for several hours is therefore shown as it was at the
    // earliest of them, and a command text that changed with the hour would be checked for that
    // hour only.
    for (const Job& job : all) {
        if (job.call_site == call_site) {
            return &job;
        }
    }
    return nullptr;
}

// What announcing and launching that one job does, a line each.
std::string launch_of(int call_site) {
    const Job* job = job_at(call_site);
    if (job == nullptr) {
        // A text instead of a dereferenced null: the row then fails with a readable difference,
        // and the remaining rows are still compared.
        return "no job with this call site";
    }
    // A fresh recorder for each call, so that its list holds the effects of this job alone. The
    // default time is enough because the job has already been chosen and launch_jobs is not asked
    // to select anything.
    jobrunner::FakeScheduleEffects effects(jobrunner::RunTime{});
    std::string command;
    jobrunner::launch_jobs(kRoot, {*job}, command, effects);
    std::string lines;
    // The recorded order is kept, which makes it part of what is compared: for 590 the shell line
    // must come before the log line, while the other launched jobs are announced first. The
    // newline closes each entry, so two entries cannot run together and still match.
    for (const std::string& line : effects.ran) {
        lines += line + "\n";
    }
    return lines;
}

// Looks the task's pattern up first and formats the command around it, so a row checks the mapping
// and the format together. With CheckPreFilterAC and 4321, the pattern CheckPrefilterPR.jar goes
// into the first grep and 4321 into the second.
std::string ps_command(const char* task, int pid) {
    const char* pattern = jobrunner::find_cmd_pattern(task);
    if (pattern == nullptr) {
        return "no pattern";
    }
    char buffer[jobrunner::kPathBufferSize];
    jobrunner::format_ps_command(pattern, pid, buffer);
    // The return type turns the local array into a std::string, a copy that outlives the buffer;
    // returning the array as a char pointer would dangle.
    return buffer;
}

std::string pattern_of(const char* task) {
    const char* pattern = jobrunner::find_cmd_pattern(task);
    // The null test has to come before the conversion, because building a std::string from a null
    // pointer is undefined behaviour.
    return pattern == nullptr ? "no pattern" : pattern;
}

std::string peer_list_command() {
    char command[1024];
    // The size passed is 1023, one less than the array, so the last byte stays outside the limit
    // given to the formatter. The text is read back as a C string, which relies on the terminator
    // being written by that call.
    watchdog::format_peer_list_command(command, sizeof command - 1);
    return command;
}

// The root and the task name are the only inputs: kRoot with CheckPreFilterAC gives
// /opt/kelp/varo/bin/CheckPreFilterAC_last.pid.
std::string last_run_path(const char* task) {
    char path[jobrunner::kPathBufferSize];
    jobrunner::format_last_run_path(kRoot, task, path);
    return path;
}

TEST(SystemTexts, AsTheProgramsGiveThem) {
    struct Case {
        const char* name;
        // Held by value, and computed while the table is being initialised, so every producer has
        // run before the first comparison. A crash in one of them therefore shows no row name, as
        // the trace is set only in the loop.
        std::string produced;
        // Adjacent literals join without a separator, so a space or newline at a break must stand
        // inside the quotes. A launched job has two lines, the log entry and the shell or shuffled
        // launch; 496 has the log line only.
        std::string expected;
    } const cases[] = {
        // ---- the watchdog ----
        {"version text", GetVaroVersionStr(),
         "Version 8.2-Build_Linux_1762 $Date: Oct 24 2014 04:28:17$"},
        {"version number", std::to_string(GetVaroVersion()), "536872674"},
        {"peer-list command", peer_list_command(),
         "netstat -n|grep ESTABLISHED|grep -w 5432|grep tcp|grep -v \"127.0.0.1\"|"
         "grep -v \"`/opt/KelpLabs/Amberdock/bin/adcfg /etc/conf/adk.conf val "
         "data_port ip`:5432\"|awk '{print $5}'|awk 'BEGIN {FS=\":\"} {print $1}'"},
        // ---- the job runner's tasks ----
        {"process pattern of SynchOutBoundIP", pattern_of("SynchOutBoundIP"),
         "com.kelplabs.varo.ui.modelobjects.prefilter.client.OutBoundIPHandler"},
        {"process pattern of CheckPreFilterAC", pattern_of("CheckPreFilterAC"),
         "CheckPrefilterPR.jar"},
        {"process pattern of PrefilterSheduleReport", pattern_of("PrefilterSheduleReport"),
         "com.kelplabs.varo.ui.modelobjects.prefilter.client.ReportHandler"},
        {"process pattern of RcptSync", pattern_of("RcptSync"),
         "com.kelplabs.varo.ui.prefilter.RcptSync"},
        {"process pattern of Feedback2BIFConnect", pattern_of("Feedback2BIFConnect"),
         "com.kelplabs.varo.ui.modelobjects.bif.client.BifConnect"},
        {"process filter of CheckPreFilterAC's run 4321", ps_command("CheckPreFilterAC", 4321),
         "ps -ef |grep \"CheckPrefilterPR.jar\" |grep 4321|grep -v grep > /dev/null 2>&1"},
        {"last-run file of a task", last_run_path("CheckPreFilterAC"),
         "/opt/kelp/varo/bin/CheckPreFilterAC_last.pid"},
        {"log separator of a later run", std::string(jobrunner::kLogSeparator),
         "\n----------------------------------------------------------------------------------\n"},
        // ---- the jobs of the hour: "log LEVEL FUNCTION (CALL SITE) TEXT", then the launch ----
        {"349", launch_of(349),
         "log 0 main (349) execute command: /opt/kelp/varo/script/purge_log.sh &\n"
         "shell /opt/kelp/varo/script/purge_log.sh &\n"},
        {"360", launch_of(360),
         "log 0 main (360) execute command: /opt/kelp/varo/script/bif_connect_feedback.sh\n"
         "shuffled BIFConnectFeedback /opt/kelp/varo/script/bif_connect_feedback.sh\n"},
        {"370", launch_of(370),
         "log 0 main (370) execute command: /opt/kelp/varo/script/ibe_job_getter_script.sh &\n"
         "shell /opt/kelp/varo/script/ibe_job_getter_script.sh &\n"},
        {"379", launch_of(379),
         "log 0 main (379) execute command: /opt/kelp/varo/script/ibe_job_doer_script.sh &\n"
         "shell /opt/kelp/varo/script/ibe_job_doer_script.sh &\n"},
        {"390", launch_of(390),
         "log 0 main (390) execute command: /opt/kelp/varo/script/S99MANAGER restart &\n"
         "shell /opt/kelp/varo/script/S99MANAGER restart &\n"},
        {"401", launch_of(401),
         "log 0 main (401) execute command: /opt/kelp/varo/script/purge_pp.sh &\n"
         "shell /opt/kelp/varo/script/purge_pp.sh &\n"},
        {"408", launch_of(408),
         "log 0 main (408) execute command: /opt/kelp/varo/script/release_java.sh &\n"
         "shell /opt/kelp/varo/script/release_java.sh &\n"},
        {"420", launch_of(420),
         "log 0 main (420) execute command: /opt/kelp/varo/script/S99CLEANEUQ &\n"
         "shell /opt/kelp/varo/script/S99CLEANEUQ &\n"},
        {"430", launch_of(430),
         "log 0 main (430) execute command: /opt/kelp/varo/script/S99CLEANEXPIRE &\n"
         "shell /opt/kelp/varo/script/S99CLEANEXPIRE &\n"},
        {"440", launch_of(440),
         "log 0 main (440) execute command: /opt/kelp/varo/script/db_maintain.sh analyze &\n"
         "shell /opt/kelp/varo/script/db_maintain.sh analyze &\n"},
        {"454", launch_of(454),
         "log 0 main (454) execute command: /opt/kelp/varo/script/db_maintain.sh vacuum &\n"
         "shell /opt/kelp/varo/script/db_maintain.sh vacuum &\n"},
        {"467", launch_of(467),
         "log 0 main (467) execute command: /opt/kelp/varo/script/check_prefilter_PR.sh\n"
         "shuffled CheckPreFilterAC /opt/kelp/varo/script/check_prefilter_PR.sh\n"},
        {"488", launch_of(488),
         "log 0 main (488) restart TarnAgent command: /opt/kelp/varo/script/S99TARNAGENT "
         "restart &\n"
         "shell /opt/kelp/varo/script/S99TARNAGENT restart &\n"},
        {"496", launch_of(496), "log 0 main (496) Time to perform IBE Job\n"},
        {"508", launch_of(508),
         "log 0 main (508) execute command: /opt/kelp/varo/script/purge_scanner_info.sh &\n"
         "shell /opt/kelp/varo/script/purge_scanner_info.sh &\n"},
        {"520", launch_of(520),
         "log 0 main (520) execute command: /opt/kelp/varo/script/purge_folder.sh "
         "/opt/kelp/varo/UI/adminUI/ROOT/download/ /opt/kelp/varo/UI/adminUI/ROOT/Email/ &\n"
         "shell /opt/kelp/varo/script/purge_folder.sh /opt/kelp/varo/UI/adminUI/ROOT/download/ "
         "/opt/kelp/varo/UI/adminUI/ROOT/Email/ &\n"},
        // ---- the jobs of the five-minute slots ----
        {"545", launch_of(545),
         "log 0 main (545) execute command: /opt/kelp/varo/script/S99UPDATE start\n"
         "shell /opt/kelp/varo/script/S99UPDATE start\n"},
        {"553", launch_of(553),
         "log 0 main (553) execute command: /opt/kelp/varo/script/S99DIGEST &\n"
         "shell /opt/kelp/varo/script/S99DIGEST &\n"},
        {"561", launch_of(561),
         "log 0 main (561) execute command: /opt/kelp/varo/script/db_maintain.sh reindex &\n"
         "shell /opt/kelp/varo/script/db_maintain.sh reindex &\n"},
        {"570", launch_of(570),
         "log 0 main (570) execute command: /opt/kelp/varo/script/S99REPORT -t start\n"
         "shell /opt/kelp/varo/script/S99REPORT -t start\n"},
        {"580", launch_of(580),
         "log 0 main (580) execute command: /opt/kelp/varo/script/S99REPORT -h start\n"
         "shell /opt/kelp/varo/script/S99REPORT -h start\n"},
        {"590 is announced once it has finished", launch_of(590),
         "shell /opt/kelp/varo/script/S99REPORT -d start\n"
         "log 0 main (590) execute command: /opt/kelp/varo/script/S99REPORT -d start\n"},
        {"596", launch_of(596),
         "log 0 main (596) execute command: /opt/kelp/varo/script/purge_by_dbsize.sh &\n"
         "shell /opt/kelp/varo/script/purge_by_dbsize.sh &\n"},
        {"606", launch_of(606),
         "log 0 main (606) execute command: /opt/kelp/varo/script/S99REPORT -s start\n"
         "shell /opt/kelp/varo/script/S99REPORT -s start\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all
        // the texts that differ.
        EXPECT_EQ(c.produced, c.expected);
    }
}

}  // namespace
