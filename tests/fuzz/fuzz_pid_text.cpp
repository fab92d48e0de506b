// The readers of pid texts (the manager's pid file in the watchdog, an older
// run's pid file and a delayed task's last-run file in the job runner) over
// arbitrary bytes: what a caller can act on is 0 (no process) or 1..INT_MAX,
// and it is the same number that a 32-bit-wide reading of the digits gives,
// on 32- and 64-bit builds alike. The file readers are fed through a real
// file, as they read one: the watchdog's manager check gives 0 for a text
// without a positive number (no signal is sent), and otherwise -1 or the id
// itself, never this process's own. The manager's identity, decided from the
// target of a process's executable link, is checked against a model too:
// 7 to 4095 bytes, whose last component is exactly "varomgr".
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "fuzz_support.h"
#include "last_run_file.h"
#include "pid_text.h"
#include "pidfile.h"
#include "run_settings.h"

namespace {

// The readers look at most at the first 127 bytes, in a zero-filled buffer.
constexpr size_t kPidTextBuffer = 128;
// Link targets padded to lengths around the longest one a link may have.
constexpr size_t kLongTargets = 4088;
constexpr size_t kLongestTarget = 4095;
const std::string kManager = "varomgr";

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

bool model_names_manager(const std::string& target) {
    if (target.size() < kManager.size() || target.size() > kLongestTarget) {
        return false;
    }
    const size_t slash = target.rfind('/');
    return target.substr(slash == std::string::npos ? 0 : slash + 1) == kManager;
}

// The text as a link target: as it is, or (for a first byte with its top bit
// set) the text after that byte, padded with slashes in front to a length of
// 4088 to 4103 bytes.
std::string link_target(const uint8_t* data, size_t size, const char* text) {
    if (size == 0 || (data[0] & 0x80) == 0) {
        return text;
    }
    std::string target = text + 1;
    const size_t length = kLongTargets + data[0] % 16;
    if (target.size() < length) {
        target.insert(0, length - target.size(), '/');
    }
    return target;
}

// This process is no manager, whatever its pid file says.
void check_own_pid_is_no_manager(const std::string& path) {
    static bool checked = false;
    if (!checked) {
        const std::string own = std::to_string(getpid());
        fuzz::write_file(path, own);
        FUZZ_CHECK(extract_pid(path.c_str()) == -1);
        checked = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_own_pid_is_no_manager(fuzz::scratch_folder() + "/own.pid");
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

    // The manager check: 0 below 1; else no such process, not the manager
    // (-1), or the manager's id.
    const int manager_check = extract_pid(last_run.path.c_str());
    if (expected_pid == 0) {
        FUZZ_CHECK(manager_check == 0);
    } else {
        FUZZ_CHECK(manager_check == -1 || manager_check == expected_pid);
    }

    const std::string target = link_target(data, size, text);
    FUZZ_CHECK(watchdog::is_manager_link_target(target.c_str(), static_cast<long>(target.size())) ==
               model_names_manager(target));
    return 0;
}
