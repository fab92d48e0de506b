// The random delay before a delayed task starts.
#include "shuffle_delay.h"

#include <string.h>

namespace jobrunner {

namespace {

constexpr int kMaxSleepSteps = 20;

}  // namespace

void read_host_line(FILE* stream, char* line) {
    memset(line, 0, kHostLineBufferSize);
    if (fgets(line, kHostLineBufferSize - 1, stream) == nullptr) {
        line[0] = '\0';
    }
}

int32_t seed_hash_of_line(const char* line) {
    int32_t hash = 0;
    for (int32_t i = 0; line[i] != '\0'; ++i) {
        int32_t c = static_cast<signed char>(line[i]);
        hash ^= c * (i + 1);
    }
    return hash;
}

int delay_from_draw(int r, int range) {
    int64_t product = static_cast<int64_t>(r) * range;
    return 1 + static_cast<int>(product >> 31);
}

void sleep_with_follow_ups(unsigned seconds, int& counter, unsigned (*sleep_fn)(unsigned)) {
    // An interrupted sleep is not resumed for its remainder: a few extra
    // seconds keep the task from starting at the moment of the signal.
    unsigned left = sleep_fn(seconds);
    while (left != 0 && counter++ < kMaxSleepSteps) {
        left = sleep_fn(1);
    }
}

}  // namespace jobrunner
