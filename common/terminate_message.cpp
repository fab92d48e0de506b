// What a program says when the C++ library ends it (std::terminate: an
// exception nobody catches, such as std::bad_alloc when memory runs out).
//
// The library's own handler writes the exception's type in readable form, and
// to do so it links the library's whole name demangler into each program:
// about 37 KiB of code on x86-64, more than the program's own, which the
// kernel maps in with the code around it on every pass. This definition takes
// the place of the library's (the programs link the C++ runtime statically,
// so the linker then leaves the library's handler and its demangler out). It
// says the same with the type's mangled name ("St9bad_alloc") and the
// exception's own text, then aborts, as the library's does.
#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace {

// Seconds the message may take. Standard error may be a pipe that nobody
// reads: once it is full a write would wait for ever, so an alarm ends the
// process then (SIGALRM's default action; neither program handles it), and
// the abort follows at once otherwise.
constexpr unsigned kTerminateMessageSeconds = 2;

// The alarm is a bound only if SIGALRM ends the process: a starter may have
// left it ignored or blocked, and both outlive exec. The disposition goes
// first, so that one left pending meets the default once unblocked. Only
// async-signal-safe calls, as the handler may run in any state.
void let_alarm_end_process() {
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGALRM, &default_action, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
}

// Writes TEXT whole to standard error; a pipe that is gone ends it early.
void say(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, text, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<size_t>(written);
    }
}

void say_what_of_current_exception() {
    try {
        throw;
    } catch (const std::exception& error) {
        say("  what():  ");
        say(error.what());
        say("\n");
    } catch (...) {
    }
}

}  // namespace

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    static bool terminating = false;
    if (terminating) {
        say("terminate called recursively\n");
        std::abort();
    }
    terminating = true;
    let_alarm_end_process();
    alarm(kTerminateMessageSeconds);
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        say("terminate called without an active exception\n");
        std::abort();
    }
    say("terminate called after throwing an instance of '");
    say(type->name());
    say("'\n");
    say_what_of_current_exception();
    std::abort();
}

}  // namespace __gnu_cxx
