// The random delay before a delayed task starts: a seed from the host name,
// a draw within the allowed range, and the sleep itself.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace jobrunner {

constexpr int kHostLineBufferSize = 256;

// Reads the first line of `stream` into a cleared kHostLineBufferSize-byte
// `line`, at most 254 characters; an empty text when nothing can be read.
void read_host_line(FILE* stream, char* line);

// XOR of each signed byte times its 1-based position, over the whole line.
int32_t seed_hash_of_line(const char* line);

// 1 + floor(r * range / 2^31): between 1 and range for r in 0..2^31-1.
int delay_from_draw(int r, int range);

// Sleeps `seconds`; while a sleep ends early and the shared counter (stepped
// after each test) was at most 19, sleeps one more second.
void sleep_with_follow_ups(unsigned seconds, int& counter, unsigned (*sleep_fn)(unsigned));

}  // namespace jobrunner
