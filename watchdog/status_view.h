// The operator's view of the watchdog: one snapshot of what the loop knows,
// and two texts made from it alone (a status line for people and the metrics
// text for a scraper). The snapshot is plain fixed-size data, made afresh
// whenever it is shown, and it never grows, whatever the peer list or the
// settings hold.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "launch_bounds.h"

namespace watchdog {

// Room for an address text and its zero; a longer address is cut.
inline constexpr std::size_t kAddressTextSize = 64;
// Room for the last action's text and its zero.
inline constexpr std::size_t kActionTextSize = 96;
// Listed quarantine databases kept by name; the others are only counted.
inline constexpr std::size_t kMaxShownQuarantine = 16;
// The status line, at most, in characters.
inline constexpr std::size_t kStatusLineMax = 400;
// The port every quarantine database is probed on, as its metrics name it.
inline constexpr int kQuarantineDbPort = 5432;

// Bound overruns are counted per command of the bound table, then per control
// script; overrun_slot() gives a command's place.
inline constexpr std::size_t kCommandSlots = static_cast<std::size_t>(Command::kCount);
inline constexpr std::size_t kManagerScriptSlot = kCommandSlots;  // S99MANAGER
inline constexpr std::size_t kRcVaroSlot = kCommandSlots + 1;     // rcVaro
inline constexpr std::size_t kBoundOverrunSlots = kCommandSlots + 2;

constexpr std::size_t overrun_slot(Command command) {
    return static_cast<std::size_t>(command);
}

// The label the metrics give an overrun slot ("peer_list", "S99MANAGER", ...).
const char* overrun_label(std::size_t slot);

struct QuarantineDb {
    char address[kAddressTextSize] = {};
    int failing_passes = 0;  // consecutive, up to this pass's probe; 0: it answered
};

// The quarantine databases of the last peer list, in its order: the first
// kMaxShownQuarantine by name, and how many of them all failed their probe.
struct QuarantineView {
    std::size_t listed = 0;
    QuarantineDb kept[kMaxShownQuarantine] = {};
    std::size_t kept_count = 0;  // entries of `kept` in use
    std::size_t failing = 0;     // listed databases whose last probe failed, kept or not
};

struct WatchdogSnapshot {
    unsigned long passes = 0;  // passes begun, the one under way among them
    time_t last_pass_end = 0;  // 0: no pass has ended yet
    // The wall time the view is made for: the status line's "today" and the
    // metrics file's last update.
    time_t shown_at = 0;
    bool running = true;  // false once the watchdog has stopped
    // The overrun slot of the command or script the watchdog waits for; -1
    // (or any value that is no slot): no wait under way.
    int waiting_slot = -1;
    time_t waiting_since = 0;

    int manager_pid = 0;  // below 1: not running
    // Starts since the watchdog started: found not running, or restarted by
    // the loop after the administration database came back or a quarantine
    // database failed.
    unsigned long manager_starts_not_running = 0;
    unsigned long manager_starts_restarted = 0;
    time_t last_manager_start = 0;  // 0: never started by the watchdog

    char admindb_address[kAddressTextSize] = {};
    int admindb_port = 0;
    int admindb_failing_passes = 0;  // consecutive
    bool admindb_down = false;

    QuarantineView quarantine;

    bool rcpt_check_off = false;  // switched off by the watchdog
    time_t rcpt_check_off_since = 0;

    char last_action[kActionTextSize] = {};  // empty: none yet
    time_t last_action_time = 0;
    unsigned long recovery_actions = 0;  // kills and restarts after an outage or failure

    unsigned long bound_overruns[kBoundOverrunSlots] = {};
    unsigned long journal_lines_lost = 0;
    // Filled by whoever writes the metrics: writes skipped for a full disk
    // or a read-only folder.
    unsigned long metrics_writes_skipped = 0;
};

// ---- updates ----

// Copies as much of `text` as fits, always with its zero.
template <std::size_t N>
void set_text(char (&field)[N], const char* text) {
    const std::size_t length = text == nullptr ? 0 : strnlen(text, N - 1);
    if (length > 0)
        memcpy(field, text, length);
    field[length] = '\0';
}

// A new peer list: no database in it yet.
void begin_quarantine_list(QuarantineView& view);
// The next database of that list: counted, and kept while there is room.
void add_quarantine_db(QuarantineView& view, const char* address, int failing_passes);
void set_last_action(WatchdogSnapshot& snapshot, time_t when, const char* text);

// Whether `after` shows anything that `before` does not, in either text
// (the status line compared whole, before its cut). Left aside: what changes
// on every pass anyway (the pass count, its end, the time the view is made
// for) and the counts that change without the loop's doing (those of the
// launcher, the journal and the metrics file), which a refresh shows soon
// enough. Anything else a text shows counts, so a field added to a text is a
// change without more ado.
bool view_changed(const WatchdogSnapshot& before, const WatchdogSnapshot& after);

// ---- the views ----

// How a time becomes hours, minutes and seconds: localtime_r, or gmtime_r
// for a view that must not depend on the time zone.
using BreakDownTime = struct tm* (*)(const time_t*, struct tm*);

// One line of printable ASCII, at most kStatusLineMax characters, starting
// "pass N:". A longer line is cut after a whole word and ends in "...".
// A time of the day of `shown_at` shows as "03:20:45", any other with its
// date, "2027-01-03 03:20:45" (both as `break_down` tells them).
std::string status_line(const WatchdogSnapshot& snapshot, BreakDownTime break_down = localtime_r);

// The snapshot in the Prometheus text exposition format, version 0.0.4.
std::string metrics_text(const WatchdogSnapshot& snapshot);

}  // namespace watchdog
