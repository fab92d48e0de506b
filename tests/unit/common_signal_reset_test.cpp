// The reset of the signal state a starter leaves to either program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "signal_reset.h"
#include "test_support.h"

namespace {

void caught(int) {}

struct SignalName {
    int signo;
    const char* name;
};
const SignalName kResetSignals[] = {
    {SIGCHLD, "CHLD"}, {SIGPIPE, "PIPE"}, {SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGUSR1, "USR1"},
};

// What is still off its default among the five signals, e.g. " INT:ignored".
std::string left_over() {
    std::string left;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (const SignalName& s : kResetSignals) {
        struct sigaction action;
        sigaction(s.signo, nullptr, &action);
        if (action.sa_handler == SIG_IGN) {
            left += std::string(" ") + s.name + ":ignored";
        } else if (action.sa_handler != SIG_DFL) {
            left += std::string(" ") + s.name + ":caught";
        }
        if (sigismember(&mask, s.signo) == 1) {
            left += std::string(" ") + s.name + ":blocked";
        }
    }
    return left;
}

struct Inherited {
    std::vector<int> ignored;
    std::vector<int> caught;
    std::vector<int> blocked;
    int pending = 0;  // raised while blocked, before the reset
};

void inherit(const Inherited& state) {
    for (int signo : state.ignored) {
        signal(signo, SIG_IGN);
    }
    for (int signo : state.caught) {
        signal(signo, caught);
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (int signo : state.blocked) {
        sigaddset(&mask, signo);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (state.pending != 0) {
        raise(state.pending);
    }
}

TEST(CommonSignalReset, EveryInheritedIgnoreHandlerAndBlockIsUndone) {
    struct {
        const char* name;
        Inherited inherited;
        bool reset;
        std::string output;  // what the child prints: its wait status, then what is left
        int ended_by;        // the signal that ends the child; 0: it returns
    } const cases[] = {
        // Shows what the reset is for: waits fail and signals stay off.
        {"all kept without the reset",
         {{SIGCHLD, SIGPIPE, SIGINT}, {SIGUSR1}, {SIGTERM, SIGINT}},
         false,
         "system=-1 CHLD:ignored PIPE:ignored TERM:blocked INT:ignored INT:blocked USR1:caught",
         0},
        {"all at once",
         {{SIGCHLD, SIGPIPE, SIGINT}, {SIGUSR1}, {SIGTERM, SIGINT}},
         true,
         "system=3",
         0},
        {"ignored SIGCHLD", {{SIGCHLD}, {}, {}}, true, "system=3", 0},
        {"ignored SIGPIPE", {{SIGPIPE}, {}, {}}, true, "system=3", 0},
        {"ignored SIGTERM", {{SIGTERM}, {}, {}}, true, "system=3", 0},
        {"ignored SIGINT", {{SIGINT}, {}, {}}, true, "system=3", 0},
        {"ignored SIGUSR1", {{SIGUSR1}, {}, {}}, true, "system=3", 0},
        {"caught SIGCHLD", {{}, {SIGCHLD}, {}}, true, "system=3", 0},
        {"caught SIGPIPE", {{}, {SIGPIPE}, {}}, true, "system=3", 0},
        {"caught SIGTERM", {{}, {SIGTERM}, {}}, true, "system=3", 0},
        {"caught SIGINT", {{}, {SIGINT}, {}}, true, "system=3", 0},
        {"caught SIGUSR1", {{}, {SIGUSR1}, {}}, true, "system=3", 0},
        {"blocked, all five",
         {{}, {}, {SIGCHLD, SIGPIPE, SIGTERM, SIGINT, SIGUSR1}},
         true,
         "system=3",
         0},
        // Dispositions go back first: a signal left pending meets its default
        // when it is unblocked, not the handler inherited with it.
        {"pending SIGTERM", {{}, {SIGTERM}, {SIGTERM}, SIGTERM}, true, "", SIGTERM},
        {"pending SIGINT", {{}, {SIGINT}, {SIGINT}, SIGINT}, true, "", SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ChildOutcome child = test::run_in_child([&] {
            inherit(c.inherited);
            if (c.reset) {
                varo_reset_inherited_signals();
            }
            const int status = system("exit 3");
            printf("system=%d%s", status < 0 ? -1 : WEXITSTATUS(status), left_over().c_str());
        });
        EXPECT_EQ(child.output, c.output);
        if (c.ended_by != 0) {
            EXPECT_TRUE(WIFSIGNALED(child.wait_status) && WTERMSIG(child.wait_status) == c.ended_by)
                << child.wait_status;
        } else {
            EXPECT_TRUE(child.exited_with(test::kReturned)) << child.wait_status;
        }
    }
}

}  // namespace
