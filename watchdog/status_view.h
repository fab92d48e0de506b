// The operator's view of the watchdog: one snapshot of what the loop knows,
// and two texts made from it alone (a status line for people and the metrics
// text for a scraper). The snapshot is plain fixed-size data, so the loop can
// update it field by field at every pass and it never grows, whatever the
// peer list or the settings hold.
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
// Failing quarantine databases kept by name; the others are only counted.
inline constexpr std::size_t kMaxShownQuarantine = 16;
// The status line, at most, in characters.
inline constexpr std::size_t kStatusLineMax = 400;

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

struct FailingQuarantineDb {
    char address[kAddressTextSize] = {};
    int failing_passes = 0;
};

struct WatchdogSnapshot {
    unsigned long passes = 0;  // passes begun, the one under way among them
    time_t last_pass_end = 0;  // 0: no pass has ended yet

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

    std::size_t quarantine_listed = 0;  // in the peer list of the last pass
    FailingQuarantineDb quarantine_failing[kMaxShownQuarantine] = {};
    std::size_t quarantine_failing_kept = 0;    // entries of quarantine_failing in use
    unsigned long quarantine_failing_more = 0;  // failing beyond those kept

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

// ---- updates by the loop ----

// Copies as much of `text` as fits, always with its zero.
template <std::size_t N>
void set_text(char (&field)[N], const char* text) {
    const std::size_t length = text == nullptr ? 0 : strnlen(text, N - 1);
    if (length > 0)
        memcpy(field, text, length);
    field[length] = '\0';
}

// A new peer list: its size, and no failing database yet.
void begin_quarantine_list(WatchdogSnapshot& snapshot, std::size_t listed);
// One failing database of that list: kept while there is room, else counted.
void add_failing_quarantine(WatchdogSnapshot& snapshot, const char* address, int failing_passes);
void set_last_action(WatchdogSnapshot& snapshot, time_t when, const char* text);

// Whether `after` shows anything that `before` does not, in either text
// (the status line compared whole, before its cut). Left aside: what changes
// on every pass anyway (the pass count, its end) and the counts that change
// without the loop's doing (those of the launcher, the journal and the
// metrics file), which a refresh shows soon enough. Anything else a text
// shows counts, so a field added to a text is a change without more ado.
bool view_changed(const WatchdogSnapshot& before, const WatchdogSnapshot& after);

// ---- the views ----

// How a time becomes hours, minutes and seconds: localtime_r, or gmtime_r
// for a view that must not depend on the time zone.
using BreakDownTime = struct tm* (*)(const time_t*, struct tm*);

// One line of printable ASCII, at most kStatusLineMax characters, starting
// "pass N:". A longer line is cut after a whole word and ends in "...".
std::string status_line(const WatchdogSnapshot& snapshot, BreakDownTime break_down = localtime_r);

// The snapshot in the Prometheus text exposition format, version 0.0.4.
std::string metrics_text(const WatchdogSnapshot& snapshot);

}  // namespace watchdog
