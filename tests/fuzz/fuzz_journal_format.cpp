// The journal's datagram format over arbitrary priorities, times, pids, texts
// and buffer sizes, against a model written apart from it: the whole line is
// "<PRI>Mmm dd hh:mm:ss varomgrmon[PID]: text" with the facility daemon, the
// day padded with a blank and the time fields with zeros, and what the
// formatter gives is that line cut to the buffer, never longer, followed by a
// zero, with no zero byte inside. The buffer is a heap block of exactly the
// size given, so a write past it is caught by the sanitizer.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "journal.h"

namespace {

int32_t int32_from(fuzz::Bytes& bytes) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | bytes.next();
    }
    return static_cast<int32_t>(value);
}

// Mostly the values a clock gives; now and then any 32-bit value.
int field_from(fuzz::Bytes& bytes, int usual_end) {
    const uint8_t choice = bytes.next();
    if (choice < 200) {
        return choice % usual_end;
    }
    return int32_from(bytes);
}

std::string padded(int value, char pad) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? std::string(1, pad) + text : text;
}

std::string model_line(int priority, const watchdog::JournalStamp& stamp, long pid,
                       const std::string& text) {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string month =
        stamp.month >= 0 && stamp.month < 12 ? std::string(kMonths + 3 * stamp.month, 3) : "???";
    const int daemon_facility = 3 * 8;
    return "<" + std::to_string(daemon_facility + (priority & 7)) + ">" + month + " " +
           padded(stamp.day, ' ') + " " + padded(stamp.hour, '0') + ":" +
           padded(stamp.minute, '0') + ":" + padded(stamp.second, '0') + " varomgrmon[" +
           std::to_string(pid) + "]: " + text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes bytes(data, size);
    const int priority = int32_from(bytes);
    watchdog::JournalStamp stamp{};
    stamp.month = field_from(bytes, 12);
    stamp.day = field_from(bytes, 32);
    stamp.hour = field_from(bytes, 24);
    stamp.minute = field_from(bytes, 60);
    stamp.second = field_from(bytes, 61);
    const long pid = static_cast<long>(int32_from(bytes));
    // Up to a little beyond the journal's own buffer.
    const size_t buffer_size = (static_cast<size_t>(bytes.next()) << 8 | bytes.next()) %
                               (watchdog::kJournalDatagramSize + 64);
    const std::string rest = bytes.rest();
    const std::string text(rest.c_str());  // a C text ends at its first zero

    const std::string line = model_line(priority, stamp, pid, text);
    std::unique_ptr<char[]> buffer(buffer_size > 0 ? new char[buffer_size] : nullptr);
    const size_t length = watchdog::format_journal_datagram(buffer.get(), buffer_size, priority,
                                                            stamp, pid, text.c_str());
    if (buffer_size == 0) {
        FUZZ_CHECK(length == 0);
        return 0;
    }
    FUZZ_CHECK(length == (line.size() < buffer_size ? line.size() : buffer_size - 1));
    FUZZ_CHECK(memcmp(buffer.get(), line.data(), length) == 0);
    FUZZ_CHECK(buffer[length] == '\0');
    FUZZ_CHECK(memchr(buffer.get(), '\0', length) == nullptr);
    return 0;
}
