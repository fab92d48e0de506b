// The readers of pid texts (the manager's pid file in the watchdog, an older
// run's pid file and a delayed task's last-run file in the job runner) over
// arbitrary bytes: what a caller can act on is 0 (no process) or 1..INT_MAX,
// and it is the same number that a 32-bit-wide reading of the digits gives,
// on 32- and 64-bit builds alike. The last-run reader is fed through a real
// file, as it reads one.
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "fuzz_support.h"
#include "pidfile.h"
#include "run_setup.h"
#include "shuffle_task.h"

namespace {

// The readers look at most at the first 127 bytes, in a zero-filled buffer.
constexpr size_t kPidTextBuffer = 128;

// One scratch file for the whole run, removed when the process ends.
struct ScratchFile {
    std::string path;
    int fd = -1;
    ScratchFile() {
        char pattern[] = "/tmp/fuzz_pid_text.XXXXXX";
        fd = mkstemp(pattern);
        if (fd >= 0) {
            path = pattern;
        }
    }
    ~ScratchFile() {
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
        }
    }
    // The file holds exactly data[0..size).
    bool hold(const uint8_t* data, size_t size) {
        return fd >= 0 && ftruncate(fd, 0) == 0 &&
               pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
    }
};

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

    static ScratchFile last_run;
    const size_t file_size = size < 2 * kPidTextBuffer ? size : 2 * kPidTextBuffer;
    FUZZ_CHECK(last_run.hold(data, file_size));
    FUZZ_CHECK(jobrunner::read_last_run_pid(last_run.path.c_str()) == expected_pid);
    return 0;
}
