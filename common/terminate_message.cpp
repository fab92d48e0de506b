// How the programs end when the C++ library meets an error it cannot return:
// memory that runs out, a length or an index out of range, an empty
// std::function called. The programs are built without exceptions, and the
// C++ library's code that raises them (its throw helpers and operator new)
// is replaced here, so that neither the exception runtime (unwinder,
// personality routine, exception allocator, type matching: about 40 KiB of
// code and tables on x86-64, mapped in with the code around it on every pass)
// nor the library's name demangler comes along into them.
//
// Each error says what the library's terminate handler would say of the
// exception it stands for, with the type's mangled name ("St9bad_alloc") and
// the exception's own text, then aborts (status 134), as before. The programs
// link the C++ runtime statically, so these definitions take the library's
// place; the build checks that nothing of the exception runtime is left
// (cmake/check_no_exception_runtime.sh).
#include <signal.h>
#include <stdarg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>

#include "cxx_library_release.h"

namespace {

// Seconds the message may take. Standard error may be a pipe that nobody
// reads: once it is full a write would wait for ever, so an alarm ends the
// process then (SIGALRM's default action; neither program handles it), and
// the abort follows at once otherwise.
constexpr unsigned kTerminateMessageSeconds = 2;

// Room for an error's text as the library formats it (an index and a size).
constexpr std::size_t kErrorTextSize = 256;

// The alarm is a bound only if SIGALRM ends the process: a starter may have
// left it ignored or blocked, and both outlive exec. The disposition goes
// first, so that one left pending meets the default once unblocked.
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

// Ends the process for an error of TYPE (a mangled type name) with the text
// WHAT; a null TYPE is an end with no error named.
[[noreturn]] void end_with(const char* type, const char* what) {
    static bool ending = false;
    if (ending) {
        say("terminate called recursively\n");
        std::abort();
    }
    ending = true;
    let_alarm_end_process();
    alarm(kTerminateMessageSeconds);
    if (type == nullptr) {
        say("terminate called without an active exception\n");
        std::abort();
    }
    say("terminate called after throwing an instance of '");
    say(type);
    say("'\n  what():  ");
    say(what);
    say("\n");
    std::abort();
}

}  // namespace

// ---- the C++ library's throw helpers, which its headers call -------------

namespace std {

void __throw_bad_alloc() {
    end_with("St9bad_alloc", "std::bad_alloc");
}

void __throw_bad_array_new_length() {
    end_with("St20bad_array_new_length", "std::bad_array_new_length");
}

void __throw_bad_function_call() {
    end_with("St17bad_function_call", "bad_function_call");
}

void __throw_bad_cast() {
    end_with("St8bad_cast", "std::bad_cast");
}

void __throw_logic_error(const char* what) {
    end_with("St11logic_error", what);
}

void __throw_invalid_argument(const char* what) {
    end_with("St16invalid_argument", what);
}

void __throw_length_error(const char* what) {
    end_with("St12length_error", what);
}

void __throw_out_of_range(const char* what) {
    end_with("St12out_of_range", what);
}

void __throw_out_of_range_fmt(const char* format, ...) {
    char what[kErrorTextSize];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    end_with("St12out_of_range", what);
}

void __throw_runtime_error(const char* what) {
    end_with("St13runtime_error", what);
}

void __throw_overflow_error(const char* what) {
    end_with("St14overflow_error", what);
}

void __throw_system_error(int error) {
    end_with("St12system_error", std::strerror(error));
}

}  // namespace std

// ---- allocation ---------------------------------------------------------
// Memory that runs out ends the process as std::bad_alloc did. No new-handler
// is consulted: neither program installs one.

namespace {

void* allocate_or_end(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        std::__throw_bad_alloc();
    }
    return block;
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate_or_end(size);
}

void* operator new[](std::size_t size) {
    return allocate_or_end(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete[](void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

// ---- the rest of what ends a C++ program --------------------------------

extern "C" void __cxa_pure_virtual() {
    say("pure virtual method called\n");
    end_with(nullptr, nullptr);
}

extern "C" void __cxa_deleted_virtual() {
    say("deleted virtual method called\n");
    end_with(nullptr, nullptr);
}

namespace std {

void terminate() noexcept {
    end_with(nullptr, nullptr);
}

}  // namespace std
