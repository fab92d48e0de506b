// The last-run guard's readers of /proc texts over arbitrary bytes, each
// against a model of its own:
// - a cmdline (arguments each ended by a zero byte) joined by single spaces:
//   the arguments in order, the empty ones at the end left out;
// - a children text: every decimal number in it (C white space and a sign
//   may come first) that is 1..INT_MAX, in order; anything else is skipped
//   byte by byte;
// - a stat text "pid (name) state ppid ...": the parent id after the state
//   that follows the last ')' (a name may hold ')' and blanks), when it is
//   1..INT_MAX; else 0.
// The texts are handed over in exactly sized heap copies, so that a reader
// that runs past the terminating zero is caught by the address checker.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "last_run_guard.h"

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string model_joined(const std::string& raw) {
    std::vector<std::string> arguments;
    size_t start = 0;
    for (size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
        arguments.push_back(raw.substr(start, end - start));
    }
    arguments.push_back(raw.substr(start));
    while (!arguments.empty() && arguments.back().empty()) {
        arguments.pop_back();
    }
    std::string joined;
    for (size_t i = 0; i < arguments.size(); ++i) {
        joined += (i == 0 ? "" : " ") + arguments[i];
    }
    return joined;
}

// A signed decimal at `at` (after C white space and a sign); false when no
// digit follows. The magnitude stops growing far beyond the range of int.
struct Number {
    bool negative = false;
    int64_t magnitude = 0;
    size_t end = 0;
};

bool read_number(const std::string& text, size_t at, Number& number) {
    while (at < text.size() && is_c_space(text[at])) {
        ++at;
    }
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        number.negative = text[at++] == '-';
    }
    const size_t digits = at;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        if (number.magnitude < (int64_t{1} << 40)) {
            number.magnitude = number.magnitude * 10 + (text[at] - '0');
        }
    }
    number.end = at;
    return at > digits;
}

std::vector<int> model_pids(const std::string& text) {
    std::vector<int> pids;
    size_t at = 0;
    while (at < text.size()) {
        Number number;
        if (!read_number(text, at, number)) {
            ++at;
            continue;
        }
        if (!number.negative && number.magnitude > 0 && number.magnitude <= INT32_MAX) {
            pids.push_back(static_cast<int>(number.magnitude));
        }
        at = number.end;
    }
    return pids;
}

// The parent id; 0 when there is none in the range of int.
int model_parent(const std::string& text) {
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return 0;
    }
    size_t at = name_end + 1;
    while (at < text.size() && is_c_space(text[at])) {
        ++at;
    }
    if (at == text.size()) {
        return 0;  // no state
    }
    Number number;
    if (!read_number(text, at + 1, number)) {
        return 0;
    }
    return number.negative || number.magnitude == 0 || number.magnitude > INT32_MAX
               ? 0
               : static_cast<int>(number.magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(jobrunner::joined_cmdline(reinterpret_cast<const char*>(data), size) ==
               model_joined(raw));

    // The text up to its first zero byte, with its terminator and no more.
    const std::string text = raw.substr(0, raw.find('\0'));
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.c_str(), text.size() + 1);

    FUZZ_CHECK(jobrunner::pids_in_text(exact.get()) == model_pids(text));

    FUZZ_CHECK(jobrunner::parent_pid_from_stat(exact.get()) == model_parent(text));
    return 0;
}
