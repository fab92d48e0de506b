// The launcher's waits, as sequences over a recording fake with a step
// clock; then a few launches of real programs to show the real effects.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "fake_launcher_effects.h"
#include "launcher.h"
#include "test_support.h"
#include "varomgrmon.h"

namespace watchdog {
namespace {

// An unknown code, above or below the range, gives an empty word and not a null pointer;
// EXPECT_STREQ tells the two apart.
TEST(WatchdogActionWord, CodesToWords) {
    struct {
        int action;
        const char* word;
    } const cases[] = {{0, "start"}, {1, "restart"}, {2, "stop"}, {3, ""}, {-1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_STREQ(action_word(c.action), c.word);
    }
}

TEST(WatchdogCommandBounds, EachCommandItsOwnRow) {
    struct {
        Command command;
        const char* label;
        const char* shell_command;
        int seconds;
        AtBound at_bound;
    } const cases[] = {
        // It may be changing the relay's settings: never killed halfway.
        {Command::kDisableRcptCheck, "/opt/kelp/varo/script/postctl.sh disable rcpt_check",
         "/opt/kelp/varo/script/postctl.sh disable rcpt_check", 300, AtBound::kLeaveRunning},
        {Command::kKillEuqutil, "/usr/bin/killall euqutil", "/usr/bin/killall euqutil", 10,
         AtBound::kEndGroup},
        {Command::kKillDbMaintain, "/usr/bin/killall db_maintain", "/usr/bin/killall db_maintain",
         10, AtBound::kEndGroup},
        // A probe's bound, not a minute; its command is formed when it runs.
        {Command::kPeerList, "peer-list command", nullptr, 10, AtBound::kEndGroup},
    };
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(Command::kCount));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const CommandRow& row = command_row(c.command);
        EXPECT_EQ(row.command, c.command);
        EXPECT_STREQ(row.label, c.label);
        if (c.shell_command == nullptr)
            EXPECT_EQ(row.shell_command, nullptr);
        else
            EXPECT_STREQ(row.shell_command, c.shell_command);
        EXPECT_EQ(row.limit_seconds, c.seconds);
        EXPECT_EQ(row.at_bound, c.at_bound);
        EXPECT_EQ(row.max_left_running, kMaxAbandonedCopiesPerScript);
    }
}

const char kScript[] = "/r/script/S99MANAGER";
const char kPostctl[] = "/opt/kelp/varo/script/postctl.sh disable rcpt_check";
const char kKillall[] = "/usr/bin/killall euqutil";
const char kOtherKillall[] = "/usr/bin/killall db_maintain";
const char kQuery[] = "netstat -n";
const CommandRow kTestQuery = {Command::kPeerList, "peer list", nullptr, 10, AtBound::kEndGroup, 2};

// The bound table's row of a command text.
const CommandRow& row_of(const char* text) {
    for (int i = 0; i < static_cast<int>(Command::kCount); ++i) {
        const CommandRow& row = command_row(static_cast<Command>(i));
        if (row.shell_command != nullptr && strcmp(row.shell_command, text) == 0)
            return row;
    }
    ADD_FAILURE() << "no row for " << text;
    return command_row(Command::kDisableRcptCheck);
}

// One call on the launcher, or the fake clock moved on by `steps`.
struct Call {
    // For a script the text is its path, for a command the table's text, for a query the shell's
    // command line. A wait has no text and uses only the steps.
    enum Kind { kScript, kCommand, kQuery, kWait } kind;
    const char* text = nullptr;
    long steps = 0;
    bool announced = false;  // with a line to journal once started
};
const Call kRunScript = {Call::kScript, kScript};
Call command(const char* text) {
    return {Call::kCommand, text};
}
// Works on a copy, so shared constants such as kRunScript stay unannounced for the other rows.
Call announced(Call call) {
    call.announced = true;
    return call;
}
const Call kRunQuery = {Call::kQuery, kQuery};
Call wait_steps(long steps) {
    return {Call::kWait, nullptr, steps};
}

struct SequenceCase {
    std::string name;
    std::vector<test::FakeChild> children;
    std::vector<Call> calls;
    std::string results;  // each call's result, a character each ('-' for a wait)
    std::vector<std::string> events;
    std::string output = "";  // what the queries handed over
    long signal_at = test::kNever;
    long shutdown_at = test::kNever;
    test::Storm storm = {};
    bool clock_stands_still = false;
};

// The texts from these helpers begin with a blank, because a row puts the step number straight in
// front: "0" + " spawn ..." reads "0 spawn ...".
std::string spawned_script() {
    return std::string(" spawn S99MANAGER restart");
}
std::string spawned(const char* command) {
    return std::string(" spawn sh -c ") + command;
}
// A killall, in a process group of its own.
std::string spawned_group(const char* command) {
    return spawned(command) + " [own group]";
}
// Two events joined by '|': the debug line and the journal line say the same thing in different
// words, and both are due in the same step.
std::string group_killed(const char* command, int seconds) {
    const std::string after = " still running after " + std::to_string(seconds) + " seconds";
    return std::string(" debug varomgrmon: ") + command + after + ", its process group killed|" +
           " journal err: " + command + after + ", process group killed";
}
std::string started_line(const char* text) {
    return std::string(" journal notice: started ") + text;
}
std::string left_running(const char* command, int seconds) {
    const std::string after = " still running after " + std::to_string(seconds) + " seconds";
    return " debug varomgrmon: command " + std::string(command) + after +
           ", not waiting any longer|" + " journal err: " + command + after +
           ", no longer waited for";
}
// The 2 is the limit on copies left running; a test that runs into a different limit needs another
// text.
std::string skipped(const char* command) {
    return " debug varomgrmon: command " + std::string(command) +
           ": 2 copies still running, skipped| journal err: " + command +
           " not run: 2 copies still running";
}

// Events of one step joined with '|' are split here, so rows stay short.
std::vector<std::string> expand(const std::vector<std::string>& rows) {
    // The step number before the first blank is repeated for every part: "110 a| b" becomes "110
    // a" and "110 b". Each part after a bar must therefore begin with a blank of its own.
    std::vector<std::string> events;
    for (const std::string& row : rows) {
        const std::string step = row.substr(0, row.find(' '));
        std::string rest = row.substr(step.size());
        for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest = rest.substr(bar + 1))
            events.push_back(step + rest.substr(0, bar));
        events.push_back(step + rest);
    }
    return events;
}

char run_call(Launcher& launcher, test::FakeLauncherEffects& fake, const Call& call,
              std::string& output) {
    const std::string line = std::string("started ") + (call.text ? call.text : "");
    const StartedLine started = {LOG_NOTICE, call.announced ? line.c_str() : nullptr};
    switch (call.kind) {
        case Call::kScript:
            return static_cast<char>('0' + launcher.run_script(call.text, "S99MANAGER", "restart",
                                                               false, kManagerScriptSlot, started));
        case Call::kCommand:
            return static_cast<char>('0' + launcher.run_command(row_of(call.text), started));
        case Call::kQuery:
            return "EOSN"[static_cast<int>(launcher.run_query(
                kTestQuery, call.text,
                [&](const char* bytes, size_t count) { output.append(bytes, count); }))];
        case Call::kWait:
            fake.now_ms += call.steps * test::FakeLauncherEffects::kStepMs;
            return '-';
    }
    return '?';
}

void run_sequences(const std::vector<SequenceCase>& cases) {
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeLauncherEffects fake;
        fake.script = c.children;
        fake.signal_at = c.signal_at;
        fake.shutdown_at = c.shutdown_at;
        fake.storm = c.storm;
        fake.clock_stands_still = c.clock_stands_still;
        Launcher launcher(fake);
        std::string results;
        std::string output;
        for (const Call& call : c.calls) {
            const long long start = fake.now_ms;
            results += run_call(launcher, fake, call, output);
            // Through every wait the keep-alive goes out at least once a
            // second; where the clock stands still, a step that a signal cut
            // short has no length the launcher could know of.
            const long long unknown = c.clock_stands_still ? fake.cut_steps * kStepMilliseconds : 0;
            if (call.kind != Call::kWait) {
                EXPECT_LE(fake.longest_quiet(start), 1000 + unknown) << "call at ms " << start;
            }
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(fake.events, expand(c.events));
        EXPECT_EQ(output, c.output);
    }
}

// A second has 10 steps, so the pause is 20 steps and a script's bound 3000. The bound begins
// after the pause, which puts the moment of giving up at step 3020.
const long kPause = kScriptPauseSeconds * kStepsPerSecond;  // 20 steps
const long kScriptBound = kScriptWaitLimitSeconds * kStepsPerSecond;

TEST(WatchdogLauncherSequence, ControlScripts) {
    const std::string script_left =
        " debug varomgrmon: script /r/script/S99MANAGER still running after 300 seconds, not "
        "waiting any longer| journal err: /r/script/S99MANAGER restart still running after 300 "
        "seconds, no longer waited for";
    // In the last row, child 100 would end at step 2 * 3020 + 50 = 6090. Copies 100 and 101 are
    // given up at 3020 and 6040, so the third launch finds two running and is skipped. The wait
    // leads to 6140, where the next launch first reaps 100, which frees a place, and then starts
    // 102. That one ends after a step but is reaped only after the pause, at 6160.
    run_sequences({
        {"ends at once: the pause, then reaped",
         {{1}},
         {kRunScript},
         "1",
         {"0" + spawned_script(), "20 reaped 100"}},
        {"ends a step inside the bound: waited for",
         {{kPause + kScriptBound - 1}},
         {kRunScript},
         "1",
         {"0" + spawned_script(), std::to_string(kPause + kScriptBound - 1) + " reaped 100"}},
        {"still running at the bound: left running",
         {{test::kNever}},
         {kRunScript},
         "1",
         {"0" + spawned_script(), std::to_string(kPause + kScriptBound) + script_left}},
        {"an exec that fails after the pause is still reported",
         {{36, ENOENT, 35}},
         {kRunScript},
         "1",
         {"0" + spawned_script(),
          "35 journal err: could not start /r/script/S99MANAGER restart: No such file or "
          "directory",
          "36 reaped 100"}},
        {"a signal cuts the pause short; the exec outcome is still awaited",
         {{16, EACCES, 15}},
         {kRunScript},
         "1",
         {"0" + spawned_script(),
          "15 journal err: could not start /r/script/S99MANAGER restart: Permission denied",
          "16 reaped 100"},
         "",
         5},
        {"its line journalled once the script has started, before the pause",
         {{1}},
         {announced(kRunScript)},
         "1",
         {"0" + spawned_script() + "|" + started_line(kScript), "20 reaped 100"}},
        {"fork fails: no pause, no wait, no line of a start",
         {{1, 0, 0, {}, true}},
         {announced(kRunScript)},
         "0",
         {"0" + spawned_script() +
          "| debug varomgrmon: failed to create new process, quit| journal err: could not start "
          "/r/script/S99MANAGER restart: fork failed: Resource temporarily unavailable"}},
        {"two copies left running, the third launch skipped without its line, launched again "
         "once one ended",
         {{2 * (kPause + kScriptBound) + 50}, {test::kNever}, {1}},
         {kRunScript, kRunScript, announced(kRunScript), wait_steps(100), kRunScript},
         "112-1",
         {"0" + spawned_script(), "3020" + script_left, "3020" + spawned_script(),
          "6040" + script_left,
          "6040 debug varomgrmon: script /r/script/S99MANAGER: 2 copies still running, launch "
          "skipped| journal err: /r/script/S99MANAGER restart not started: 2 copies still running",
          "6140 reaped 100", "6140" + spawned_script(), "6160 reaped 102"}},
    });
}

// Signals every few milliseconds, from the start or from the wait on, end
// no wait early and stretch none: the pause is cut short (as sleep() is),
// the wait for the script lasts to its bound, and a script that ends inside
// it is waited for to its end. Where the clock stands still, the steps that
// ran whole still end the wait at its bound, and a step cut short is not
// one of them.
TEST(WatchdogLauncherSequence, ControlScriptsThroughSignalStorms) {
    const std::string script_left =
        " debug varomgrmon: script /r/script/S99MANAGER still running after 300 seconds, not "
        "waiting any longer| journal err: /r/script/S99MANAGER restart still running after 300 "
        "seconds, no longer waited for";
    const test::Storm from_the_start = {0, test::kNever, 3};
    const test::Storm from_the_wait = {kPause, test::kNever, 3};
    run_sequences({
        {"a storm from the start: the pause cut short at once, the wait to its bound",
         {{test::kNever}},
         {kRunScript},
         "1",
         {"0" + spawned_script(), std::to_string(kScriptBound) + script_left},
         "",
         test::kNever,
         test::kNever,
         from_the_start},
        {"a storm through the wait: still waiting at 290 seconds, left running at 300",
         {{test::kNever}},
         {kRunScript},
         "1",
         {"0" + spawned_script(), std::to_string(kPause + kScriptBound) + script_left},
         "",
         test::kNever,
         test::kNever,
         from_the_wait},
        {"a storm through a slow start: the script waited for to its end",
         {{kPause + kScriptBound - 10}},
         {kRunScript},
         "1",
         {"0" + spawned_script(), std::to_string(kPause + kScriptBound - 10) + " reaped 100"},
         "",
         test::kNever,
         test::kNever,
         from_the_wait},
        {"a clock that stands still: the pause and the wait end by their whole steps",
         {{test::kNever}},
         {kRunScript},
         "1",
         {"0" + spawned_script(), std::to_string(kPause + kScriptBound) + script_left},
         "",
         test::kNever,
         test::kNever,
         {},
         true},
        {"a clock that stands still and a signal in the wait: that step not counted",
         {{test::kNever}},
         {kRunScript},
         "1",
         {"0" + spawned_script(), std::to_string(kPause + kScriptBound + 1) + script_left},
         "",
         1000,
         test::kNever,
         {},
         true},
    });
}

// A command that ends a step inside its bound is waited for. At the bound a
// killall is ended with its whole group (running it again is safe, and a
// late one could kill what the next restart starts); postctl.sh is left
// running, as it may be changing the relay's settings.
std::vector<SequenceCase> at_the_bound(const std::string& name, const char* text, int seconds,
                                       bool ends_group) {
    // Commands have no pause, so the bound counts from the start: 10 seconds are step 100 and 300
    // seconds step 3000.
    const long bound = seconds * kStepsPerSecond;
    const std::string within = std::to_string(seconds) + " seconds";
    const std::string spawn = ends_group ? spawned_group(text) : spawned(text);
    // The child that was killed is reaped within the same step and before the two lines are
    // written. One that is left running gets the lines only, with no kill and no reaping.
    const std::string at_bound = ends_group
                                     ? " kill group 100| reaped 100|" + group_killed(text, seconds)
                                     : left_running(text, seconds);
    return {
        {name + " ending a step inside its " + within,
         {{bound - 1}},
         {command(text)},
         "1",
         {"0" + spawn, std::to_string(bound - 1) + " reaped 100"}},
        {name + " still running at " + within,
         {{test::kNever}},
         {command(text)},
         "1",
         {"0" + spawn, std::to_string(bound) + at_bound}},
    };
}

TEST(WatchdogLauncherSequence, ShellCommands) {
    std::vector<SequenceCase> cases = at_the_bound("killall", kKillall, 10, true);
    for (SequenceCase& c : at_the_bound("postctl.sh", kPostctl, 300, false)) {
        cases.push_back(std::move(c));
    }
    run_sequences(cases);
    const test::FakeChild outlives_kill = {250, 0, 0, {}, false, true};
    const test::FakeChild hangs_and_outlives_kill = {test::kNever, 0, 0, {}, false, true};
    run_sequences({
        {"ends in time: no pause, as system() did; its line once started",
         {{3}},
         {announced(command(kKillall))},
         "1",
         {"0" + spawned_group(kKillall) + "|" + started_line(kKillall), "3 reaped 100"}},
        {"fork fails: no line of a start",
         {{1, 0, 0, {}, true}},
         {announced(command(kPostctl))},
         "0",
         {"0" + spawned(kPostctl) + "| journal err: could not run " + kPostctl +
          ": fork failed: Resource temporarily unavailable"}},
        {"copies that outlive SIGKILL capped per text, the skipped launch without its line, run "
         "again once one has ended and been reaped",
         {outlives_kill, hangs_and_outlives_kill, {1}, {1}},
         {command(kKillall), command(kKillall), announced(command(kKillall)),
          command(kOtherKillall), wait_steps(100), command(kKillall)},
         "1121-1",
         {"0" + spawned_group(kKillall), "100 kill group 100", "110" + group_killed(kKillall, 10),
          "110" + spawned_group(kKillall), "210 kill group 101", "220" + group_killed(kKillall, 10),
          "220" + skipped(kKillall), "220" + spawned_group(kOtherKillall), "221 reaped 102",
          "321 reaped 100", "321" + spawned_group(kKillall), "322 reaped 103"}},
        {"a storm: a hung killall ended at its 10 seconds, not before",
         {{test::kNever}},
         {command(kKillall)},
         "1",
         {"0" + spawned_group(kKillall),
          "100 kill group 100| reaped 100|" + group_killed(kKillall, 10)},
         "",
         test::kNever,
         test::kNever,
         {0, test::kNever, 3}},
        {"a storm: postctl.sh that ends at 250 seconds waited for to its end",
         {{2500}},
         {command(kPostctl)},
         "1",
         {"0" + spawned(kPostctl), "2500 reaped 100"},
         "",
         test::kNever,
         test::kNever,
         {0, test::kNever, 3}},
        {"a clock that stands still: a hung killall ended after its whole steps",
         {{test::kNever}},
         {command(kKillall)},
         "1",
         {"0" + spawned_group(kKillall),
          "100 kill group 100| reaped 100|" + group_killed(kKillall, 10)},
         "",
         test::kNever,
         test::kNever,
         {},
         true},
    });
}

TEST(WatchdogLauncherSequence, Queries) {
    const std::string spawn_query = spawned(kQuery) + " [own group] [output]";
    const std::string overrun =
        " debug varomgrmon: peer list still running after 10 seconds, its process group "
        "killed| journal err: peer list still running after 10 seconds, process group "
        "killed";
    const std::vector<std::pair<long, std::string>> drip(150, {0, "x"});
    const std::vector<std::pair<long, std::string>> flood(
        kQueryOutputLimitBytes / kQueryReadSize + 1, {0, std::string(kQueryReadSize, 'x')});
    const std::string overflow =
        " debug varomgrmon: peer list printed more than 1048576 bytes, its process group "
        "killed| journal err: peer list printed more than 1048576 bytes, process group killed";
    run_sequences({
        {"output read to its end, the shell reaped",
         {{2, 0, 0, {{0, "10.0.0.7\n"}, {1, "10.0.0.8\n"}}}},
         {kRunQuery},
         "E",
         {"0" + spawn_query, "2 reaped 100"},
         "10.0.0.7\n10.0.0.8\n"},
        {"still running at the bound: the whole group killed and reaped",
         {{test::kNever, 0, 0, {{0, "10.0.0.7\n"}}}},
         {kRunQuery},
         "O",
         {"0" + spawn_query, "100 kill group 100| reaped 100|" + overrun},
         "10.0.0.7\n"},
        {"a long output read whole: a read that found output is no step",
         {{2, 0, 0, drip}},
         {kRunQuery},
         "E",
         {"0" + spawn_query, "2 reaped 100"},
         std::string(150, 'x')},
        {"output past its limit: the group killed at once, the limit handed over and no more",
         {{test::kNever, 0, 0, flood}},
         {kRunQuery},
         "O",
         {"0" + spawn_query, "0" + overflow + "| kill group 100| reaped 100"},
         std::string(kQueryOutputLimitBytes, 'x'),
         test::kNever,
         test::kNever,
         {},
         true},
        {"a storm through a slow query: its output read whole and the shell reaped",
         {{60, 0, 0, {{0, "10.0.0.7\n"}, {50, "10.0.0.8\n"}}}},
         {kRunQuery},
         "E",
         {"0" + spawn_query, "60 reaped 100"},
         "10.0.0.7\n10.0.0.8\n",
         test::kNever,
         test::kNever,
         {0, test::kNever, 3}},
        {"a storm through a hung query: its group killed at the bound, not before",
         {{test::kNever, 0, 0, {{0, "10.0.0.7\n"}}}},
         {kRunQuery},
         "O",
         {"0" + spawn_query, "100 kill group 100| reaped 100|" + overrun},
         "10.0.0.7\n",
         test::kNever,
         test::kNever,
         {0, test::kNever, 3}},
        {"a clock that stands still: a hung query ended after its whole steps",
         {{test::kNever, 0, 0, {{0, "10.0.0.7\n"}}}},
         {kRunQuery},
         "O",
         {"0" + spawn_query, "100 kill group 100| reaped 100|" + overrun},
         "10.0.0.7\n",
         test::kNever,
         test::kNever,
         {},
         true},
        {"a shutdown request ends the wait at once, without a line",
         {{test::kNever}},
         {kRunQuery},
         "S",
         {"0" + spawn_query, "30 kill group 100| reaped 100"},
         "",
         test::kNever,
         30},
        {"a group that outlives SIGKILL is left for later reaping, and capped",
         {{test::kNever, 0, 0, {}, false, true}, {test::kNever, 0, 0, {}, false, true}},
         {kRunQuery, kRunQuery, kRunQuery},
         "OON",
         {"0" + spawn_query, "100 kill group 100", "110" + overrun, "110" + spawn_query,
          "210 kill group 101", "220" + overrun,
          "220 debug varomgrmon: query peer list: 2 copies still running, skipped| "
          "journal err: peer list not run: 2 copies still running"}},
    });
}

// The real effects on a clock `speed` times faster (a hundred unless told),
// with the journal and the debug lines printed in order with what the
// children print. Every fork, exec, wait, read and kill is real; at a hundred
// times, a step lasts a millisecond, the pause after a start a fiftieth of a
// second and a script's bound three seconds.
class PrintingEffects : public LauncherEffects {
  public:
    explicit PrintingEffects(long speed = 100) : speed_(speed) {}
    Child spawn(const ChildRequest& request) override { return real_.spawn(request); }
    bool reap(pid_t pid) override { return real_.reap(pid); }
    bool sleep_step(long milliseconds) override {
        const long nanoseconds = milliseconds * 1000 * 1000 / speed_;
        const timespec step = {nanoseconds / 1000000000, nanoseconds % 1000000000};
        return nanosleep(&step, nullptr) == 0;
    }
    long long monotonic_ms() override { return real_.monotonic_ms() * speed_; }
    // The outcome once the child has run its program or ended, so that what
    // a child that could not run prints comes before the launcher's line,
    // however short the pause.
    int exec_outcome(int fd) override {
        pollfd ended = {fd, POLLIN, 0};
        const int ready = poll(&ended, 1, kExecOutcomeWaitLimitSeconds * 1000);
        if (ready > 0 && (ended.revents & POLLIN) != 0) {
            pollfd hung_up = {fd, 0, 0};
            poll(&hung_up, 1, kExecOutcomeWaitLimitSeconds * 1000);
        }
        return real_.exec_outcome(fd);
    }
    long read_output(int fd, char* buffer, size_t size, long milliseconds) override {
        return real_.read_output(fd, buffer, size, (milliseconds + speed_ - 1) / speed_);
    }
    void kill_group(pid_t group) override { real_.kill_group(group); }
    void close_fd(int fd) override { real_.close_fd(fd); }
    bool shutdown_requested() override { return false; }
    void debug_line(const char* text) override { fputs(text, stdout); }
    void journal(int priority, const char* text) override {
        test::print_journal_line(priority, text);
    }
    void keep_alive() override {}

  private:
    LauncherEffects& real_ = system_launcher_effects();
    const long speed_;
};

long long monotonic_ms() {
    // The monotonic clock is not moved by changes to the system time, which could otherwise spoil
    // a measurement.
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The real waits of the real effects: a step lasts as long as asked, a
// signal cuts it short and says so, and the clock is the monotonic one.
TEST(WatchdogSystemLauncherEffects, StepsLastAsAskedAndASignalCutsThemShort) {
    const test::ChildOutcome child = test::run_in_child([] {
        LauncherEffects& real = system_launcher_effects();
        const long long clock_gap = real.monotonic_ms() - monotonic_ms();
        printf("clock=%d\n", clock_gap >= -1 && clock_gap <= 1);
        int ends[2];
        if (pipe(ends) != 0)
            return;
        char byte = 0;
        long long started = monotonic_ms();
        const bool whole = real.sleep_step(100);
        const long nothing = real.read_output(ends[0], &byte, 1, 100);
        printf("whole=%d nothing=%d long_enough=%d\n", whole, nothing == kNoOutputYet,
               monotonic_ms() - started >= 200);
        test::cut_sleeps_short();
        started = monotonic_ms();
        const bool cut = real.sleep_step(100);
        const long cut_read = real.read_output(ends[0], &byte, 1, 100);
        printf("cut=%d cut_read=%d short=%d\n", cut, cut_read == kStepCutShort,
               monotonic_ms() - started < 200);
    });
    EXPECT_EQ(child.output, "clock=1\nwhole=1 nothing=1 long_enough=1\ncut=0 cut_read=1 short=1\n");
}

class WatchdogLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((home_ / "script").c_str(), 0755), 0);
        record_ = home_ / "record";
    }
    // Runs `body` in a child that sees the temporary installation.
    test::ChildOutcome in_installation(const std::function<void()>& body) {
        return test::run_in_child([&] {
            snprintf(g_varo_home, sizeof g_varo_home, "%s", home_.path().c_str());
            body();
        });
    }

    test::ScopedTempDir home_;
    std::string record_;
};

// The script records the number of its arguments and the first of them. The unknown action 7 gives
// "1|": the script still gets one argument, an empty one. "done" is written a tenth of a second
// later, while the launcher's pause lasts only about 20 milliseconds on these effects.
TEST_F(WatchdogLauncher, ManagerScriptGetsOneActionWordAndIsWaitedFor) {
    // The stand-in records only after a pause longer than the launcher's own,
    // and lets go of the test's output at once, so the record is complete
    // only if the launcher waited for it.
    test::write_file(home_ / "script/S99MANAGER",
                     "#!/bin/sh\nexec >/dev/null 2>&1\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " +
                         record_ + "\nsleep 0.1\necho done >> " + record_ + "\n",
                     0755);
    struct {
        int action;
        std::string recorded;
    } const cases[] = {
        {0, "1|start\ndone\n"},
        {7, "1|\ndone\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // The script appends to the record, so what the previous row left has to go first.
        unlink(record_.c_str());
        const test::ChildOutcome child = in_installation([&] {
            PrintingEffects effects;
            Launcher launcher(effects);
            printf("%d", launch_manager_script(launcher, c.action, {}));
        });
        EXPECT_EQ(child.output, "1");
        EXPECT_EQ(test::read_file(record_), c.recorded);
    }
}

// The system's own entry, on the launcher of the running watchdog.
TEST_F(WatchdogLauncher, StartManagerRunsTheScriptOnTheSystemLauncherAndWaits) {
    test::write_file(home_ / "script/S99MANAGER",
                     "#!/bin/sh\nexec >/dev/null 2>&1\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " +
                         record_ + "\nsleep 0.1\necho done >> " + record_ + "\n",
                     0755);
    const test::ChildOutcome child = in_installation([] {
        test::cut_sleeps_short();
        printf("%d", start_manager(0));
    });
    EXPECT_EQ(child.output, "1");
    EXPECT_EQ(test::read_file(record_), "1|start\ndone\n");
}

TEST_F(WatchdogLauncher, ScriptThatCannotRunIsJournalled) {
    const std::string script = home_ / "script/S99MANAGER";
    struct {
        const char* name;
        std::string content;
        mode_t mode;
        std::string reason;
    } const cases[] = {
        {"missing", "", 0, "No such file or directory"},
        {"not executable", "#!/bin/sh\n", 0644, "Permission denied"},
        {"bad interpreter", "#!/nonexistent/sh\n", 0755, "No such file or directory"},
        {"no format at all",
         std::string("\x7f"
                     "ELF\x01",
                     5),
         0755, "Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(script.c_str());
        if (c.mode != 0)
            test::write_file(script, c.content, c.mode);
        const test::ChildOutcome child = in_installation([&] {
            PrintingEffects effects;
            Launcher launcher(effects);
            printf("%d\n", launcher.run_script(script.c_str(), "S99MANAGER", "restart", false,
                                               kManagerScriptSlot));
        });
        EXPECT_EQ(child.output,
                  "journal err: could not start " + script + " restart: " + c.reason + "\n1\n");
    }
}

TEST_F(WatchdogLauncher, ProgramThatCannotRunIsReportedByTheChild) {
    const std::string missing = home_ / "rcVaro";
    const test::ChildOutcome child = in_installation([&] {
        PrintingEffects effects;
        Launcher launcher(effects);
        printf("%d", launcher.run_script(missing.c_str(), "rcVaro", "restart_others_hang", true,
                                         kRcVaroSlot));
    });
    EXPECT_EQ(child.output, "execl failed,script_file=" + missing +
                                ",cmd=rcVaro,param=restart_others_hang.errinfo="
                                "No such file or directory\n"
                                "journal err: could not start " +
                                missing + " restart_others_hang: No such file or directory\n1");
}

TEST_F(WatchdogLauncher, RestartHangProcessRunsTheSystemScript) {
    // The path is fixed and does not depend on the temporary installation, so on a host that has
    // this script the test would really run it.
    if (access("/etc/init.d/rcVaro", F_OK) == 0) {
        GTEST_SKIP() << "this host has a real /etc/init.d/rcVaro";
    }
    const test::ChildOutcome child = in_installation([] {
        test::cut_sleeps_short();
        printf("%d", restart_hang_process());
    });
    // Only the child's own line and the result are compared; the system effects do not print the
    // journal line to the output as PrintingEffects does.
    EXPECT_EQ(child.output,
              "execl failed,script_file=/etc/init.d/rcVaro,cmd=rcVaro,param=restart_others_hang."
              "errinfo=No such file or directory\n1");
}

TEST_F(WatchdogLauncher, CommandRunsThroughTheShellWithItsText) {
    const test::ChildOutcome child = in_installation([] {
        PrintingEffects effects;
        Launcher launcher(effects);
        // The scripts' bound: on these effects a step lasts a millisecond,
        // and a loaded machine may take more than a real second to run it.
        const CommandRow echo = {Command::kDisableRcptCheck, "echo",
                                 "echo \"$0\" one   two",    kScriptWaitLimitSeconds,
                                 AtBound::kLeaveRunning,     2};
        printf("%d\n", launcher.run_command(echo));
    });
    EXPECT_EQ(child.output, "sh one two\n1\n");
}

// A query that hangs is ended at its bound, and one whose output never stops
// at the output's limit, each with its whole group: a program the shell left
// in the background ends with it. On the real clock, as the output's pace is
// the real one.
TEST_F(WatchdogLauncher, QueryPastItsBoundOrItsOutputLimitEndsWithItsWholeGroup) {
    // The bound runs out on a clock twenty times faster than real time (less
    // on a slow machine), still long enough for the shell to tell its
    // background pid; the output's limit is reached on the real clock, well
    // within the bound.
    const long fast =
        std::max<long>(1, std::chrono::seconds(2) / test::paced(std::chrono::milliseconds(100)));
    struct {
        const char* command;
        long clock_speed;
        std::string lines;
    } const cases[] = {
        {"sleep 60 & echo $!; exec sleep 60", fast,
         "varomgrmon: test query still running after 2 seconds, its process group killed\n"
         "journal err: test query still running after 2 seconds, process group killed\n"},
        {"sleep 60 & echo $!; exec yes", 1,
         "varomgrmon: test query printed more than 1048576 bytes, its process group killed\n"
         "journal err: test query printed more than 1048576 bytes, process group killed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const test::ChildOutcome child = in_installation([&] {
            PrintingEffects effects(c.clock_speed);
            Launcher launcher(effects);
            std::string output;
            const CommandRow query = {
                Command::kPeerList, "test query", nullptr, 2, AtBound::kEndGroup, 2};
            const QueryResult result = launcher.run_query(
                query, c.command,
                [&](const char* bytes, size_t count) { output.append(bytes, count); });
            const pid_t background = static_cast<pid_t>(atol(output.c_str()));
            printf("result=%d gone=%d\n", static_cast<int>(result),
                   background > 1 &&
                       test::poll_until([&] { return test::process_ended(background); }));
        });
        EXPECT_EQ(child.output, c.lines + "result=1 gone=1\n");
    }
}

}  // namespace
}  // namespace watchdog
