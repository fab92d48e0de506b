// The readers of pid texts (the manager's pid file in the watchdog, an older
// run's pid file in the job runner) over arbitrary bytes: what a caller can
// act on is 0 (no process) or 1..INT_MAX, and it is the same number that a
// 32-bit-wide reading of the digits gives, on 32- and 64-bit builds alike.
#include <string.h>
#include <sys/types.h>

#include <climits>
#include <string>

#include "fuzz_support.h"
#include "pidfile.h"
#include "run_setup.h"

namespace {

// Both readers look at most at the first 127 bytes, in a zero-filled buffer.
constexpr size_t kPidTextBuffer = 128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char text[kPidTextBuffer] = {};
    memcpy(text, data, size < kPidTextBuffer - 1 ? size : kPidTextBuffer - 1);

    const int32_t clamped = fuzz::decimal_clamped_to_int32(text);
    const int32_t expected_pid = clamped > 0 ? clamped : 0;

    // The watchdog refuses every value below 1 before it signals anything.
    const long manager = watchdog::parse_pid_text(text);
    FUZZ_CHECK(manager <= INT_MAX);
    FUZZ_CHECK((manager > 0 ? manager : 0) == expected_pid);

    const pid_t old_run = jobrunner::old_pid_from_text(text);
    FUZZ_CHECK(old_run >= 0);
    FUZZ_CHECK(old_run == expected_pid);

    FUZZ_CHECK(jobrunner::clamped_decimal(std::string(text)) == clamped);
    return 0;
}
