// How long the watchdog's launcher waits for its children, with and without
// a storm of SIGUSR1 (a signal every 2 ms), on the real system: a hung and a
// slow peer-list command, a slow and a hung control script. Each case runs
// in a child of its own, all at once, and prints one line:
//   case storm seconds outcome
// Built and run by storm_figures.sh against a build folder; not a test.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "db_check.h"
#include "globals.h"
#include "launcher.h"

namespace {

// Forks one process per case, and each of them catches SIGUSR1, may fork a second process that
// keeps signalling it, times one launcher call and prints the result. The handler has to be in
// place before the signalling starts, because SIGUSR1 ends a process by default. The parent only
// starts the cases and waits, so they overlap and the whole run takes about as long as the longest
// one.
const long kStormGapMicroseconds = 2000;

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Empty, but not the same as SIG_IGN: a caught signal can still interrupt a blocking call, an
// ignored one cannot.
void ignore(int) {}

// As the watchdog has it: SIGUSR1 caught, with restart semantics.
void catch_usr1() {
    struct sigaction action = {};
    action.sa_handler = ignore;
    // Restarts calls such as waitpid, while poll and nanosleep still return EINTR on Linux.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
}

pid_t start_storm(pid_t target) {
    const pid_t storm = fork();
    if (storm == 0) {
        // Normally ended by stop_storm; kill fails by itself only once the target is gone and
        // reaped.
        while (kill(target, SIGUSR1) == 0)
            usleep(kStormGapMicroseconds);
        _exit(0);
    }
    return storm;
}

void stop_storm(pid_t storm) {
    // Guards the -1 of a case without a storm or of a failed fork: kill(-1, SIGKILL) would hit
    // every process we may signal.
    if (storm > 0) {
        kill(storm, SIGKILL);
        waitpid(storm, nullptr, 0);
    }
}

std::string query(const char* command) {
    std::string output;
    const watchdog::QueryResult result = watchdog::system_launcher().run_query(
        watchdog::command_row(watchdog::Command::kPeerList), command,
        [&](const char* bytes, size_t count) { output.append(bytes, count); });
    // Indexed by the result's numeric value, so the order must follow QueryResult.
    const char* names[] = {"ended", "overrun", "shutdown", "not-run"};
    return std::string(names[static_cast<int>(result)]) +
           " output=" + std::to_string(output.size()) + "B";
}

std::string script(const char* path) {
    watchdog::system_launcher().run_script(path, "S99MANAGER", "start", false,
                                           watchdog::kManagerScriptSlot);
    return watchdog::system_launcher().abandoned_copies(path) == 0 ? "waited-to-its-end"
                                                                   : "given-up";
}

struct Case {
    const char* name;
    bool storm;
    std::string (*run)(const std::string& folder);
};

void run_case(const Case& c, const std::string& folder) {
    catch_usr1();
    const pid_t storm = c.storm ? start_storm(getpid()) : -1;
    const double started = monotonic_seconds();
    const std::string outcome = c.run(folder);
    const double took = monotonic_seconds() - started;
    stop_storm(storm);
    printf("%-28s %-6s %7.1f  %s\n", c.name, c.storm ? "storm" : "none", took, outcome.c_str());
    // Needed because the child leaves through _exit, which does not flush stdio buffers.
    fflush(stdout);
}

std::string write_script(const std::string& folder, const char* name, int seconds) {
    const std::string path = folder + "/" + name;
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return path;
    // With exec the sleep takes over the shell's pid, so no separate child outlives a kill of the
    // script.
    fprintf(file, "#!/bin/sh\nexec sleep %d\n", seconds);
    fclose(file);
    chmod(path.c_str(), 0755);
    return path;
}

std::string hung_query(const std::string&) {
    return query("exec sleep 60");
}
std::string slow_query(const std::string&) {
    // When read to its end this gives 9 bytes, eight characters and the newline.
    return query("sleep 4; echo 10.0.0.7");
}
std::string slow_script(const std::string& folder) {
    return script(write_script(folder, "slow", 24).c_str());
}
std::string hung_script(const std::string& folder) {
    return script(write_script(folder, "hung", 400).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const bool with_hung_script = argc > 2 && std::string(argv[2]) == "--hung-script";
    std::vector<Case> cases = {
        {"peer list hung (bound 10 s)", false, hung_query},
        {"peer list hung (bound 10 s)", true, hung_query},
        {"peer list slow (4 s)", false, slow_query},
        {"peer list slow (4 s)", true, slow_query},
        {"S99MANAGER slow (24 s)", false, slow_script},
        {"S99MANAGER slow (24 s)", true, slow_script},
    };
    if (with_hung_script) {
        cases.push_back({"S99MANAGER hung (bound 300)", false, hung_script});
        cases.push_back({"S99MANAGER hung (bound 300)", true, hung_script});
    }
    std::vector<pid_t> children;
    for (const Case& c : cases) {
        // Cases 4 and 5 both write a script called "slow"; separate folders keep one from
        // rewriting the file the other runs.
        const std::string own = folder + "/" + std::to_string(children.size());
        mkdir(own.c_str(), 0755);
        const pid_t child = fork();
        if (child == 0) {
            run_case(c, own);
            // Without this the child would carry on with the loop and fork the remaining cases
            // itself.
            _exit(0);
        }
        children.push_back(child);
    }
    // Lines appear as cases finish, not in table order.
    for (const pid_t child : children)
        waitpid(child, nullptr, 0);
    return 0;
}
