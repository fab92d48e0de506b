// The status line and the metrics text, each made from one snapshot and
// nothing else, through the programs' common text builder (metrics_text.h),
// which shows every text taken from outside as printable ASCII.
#include "status_view.h"

#include <utility>

#include "metrics_text.h"

namespace watchdog {
namespace {

struct OverrunLabel {
    std::size_t slot;
    const char* label;
};

// The rows may stand in any order, because overrun_label searches by slot and does not index the
// table. The labels become values of the "command" label in the metrics, so renaming one ends its
// old series and starts a new one.
constexpr OverrunLabel kOverrunLabels[] = {
    {overrun_slot(Command::kDisableRcptCheck), "disable_rcpt_check"},
    {overrun_slot(Command::kKillEuqutil), "killall_euqutil"},
    {overrun_slot(Command::kKillDbMaintain), "killall_db_maintain"},
    {overrun_slot(Command::kPeerList), "peer_list"},
    {kManagerScriptSlot, "S99MANAGER"},
    {kRcVaroSlot, "rcVaro"},
};

// Evaluated by the static_assert below, so a new slot without a row, or two rows for one slot,
// stops the build.
constexpr bool each_slot_has_one_label() {
    for (std::size_t slot = 0; slot < kBoundOverrunSlots; ++slot) {
        int labels = 0;
        for (const OverrunLabel& row : kOverrunLabels)
            labels += row.slot == slot ? 1 : 0;
        if (labels != 1)
            return false;
    }
    // With one row found for each slot, an equal number of rows also rules out a row whose slot
    // lies outside the range.
    return sizeof(kOverrunLabels) / sizeof(kOverrunLabels[0]) == kBoundOverrunSlots;
}
static_assert(each_slot_has_one_label(), "one label for every overrun slot");

// Failing quarantine databases named in the status line; the rest of them
// are counted there, and all kept ones are in the metrics.
constexpr std::size_t kQuarantineInStatusLine = 3;
constexpr char kCutMark[] = "...";
// Room for the status line before its cut: every part at its longest fits,
// so the line is made with one allocation.
constexpr std::size_t kStatusLineRoom = 1024;
// Room for the metrics text of a few listed databases; more of them grow
// the string.
constexpr std::size_t kMetricsRoom = 6144;

using varo::append_metric;
using varo::append_metric_family;
using varo::TextBuilder;

// How the line's times are told: their day against the day the view is
// made for.
struct Clock {
    // A function with the shape of gmtime_r: it fills the given tm and returns null when it cannot
    // convert the time.
    BreakDownTime break_down;
    struct tm today;
    bool today_known;
};

// A failed conversion of shown_at is kept as today_known = false rather than reported;
// append_clock then writes the date with each time.
Clock clock_of(const WatchdogSnapshot& snapshot, BreakDownTime break_down) {
    Clock clock{break_down, {}, false};
    const time_t shown_at = snapshot.shown_at;
    clock.today_known = break_down(&shown_at, &clock.today) != nullptr;
    return clock;
}

bool same_day(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

// A time of another day carries its date: an outage that began yesterday
// must not read as one of this morning.
void append_clock(TextBuilder& out, time_t when, const Clock& clock) {
    // Within the day of the view only the time is shown, as in "23:50:00". For another day the
    // date comes first; tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as
    // "2024-03".
    struct tm parts = {};
    if (clock.break_down(&when, &parts) == nullptr) {
        out.append("??:??:??");
        return;
    }
    if (!clock.today_known || !same_day(parts, clock.today))
        out.appendf("%04d-%02d-%02d ", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    out.appendf("%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// A negative count is shown as 0. The noun follows the number: "failing 1 pass", but "failing 0
// passes" and "failing 4 passes".
void append_failing_passes(TextBuilder& out, int passes) {
    if (passes < 0)
        passes = 0;
    out.appendf("failing %d %s", passes, passes == 1 ? "pass" : "passes");
}

// A negative slot means that no wait is under way. The sign is tested before the cast, which would
// turn -1 into a huge unsigned number. The status line and the metrics both ask here, so they
// agree on what counts as a wait.
bool waiting(const WatchdogSnapshot& snapshot) {
    return snapshot.waiting_slot >= 0 &&
           static_cast<std::size_t>(snapshot.waiting_slot) < kBoundOverrunSlots;
}

// First, so that the cut of a long line never hides them.
void append_watchdog(TextBuilder& out, const WatchdogSnapshot& snapshot, const Clock& clock) {
    if (!snapshot.running)
        out.append("watchdog stopped; ");
    if (waiting(snapshot)) {
        out.appendf("waiting for %s",
                    overrun_label(static_cast<std::size_t>(snapshot.waiting_slot)));
        if (snapshot.waiting_since != 0) {
            out.append(" since ");
            append_clock(out, snapshot.waiting_since, clock);
        }
        out.append("; ");
    }
}

// A pid of 0 or below counts as not running, the same test as in manager_metrics. A typical result
// is "manager running (pid 812, started 09:14:02, 3 starts)", where the starts are the sum of both
// reasons.
void append_manager(TextBuilder& out, const WatchdogSnapshot& snapshot, const Clock& clock) {
    const bool running = snapshot.manager_pid >= 1;
    if (running)
        out.appendf("manager running (pid %d, ", snapshot.manager_pid);
    else
        out.append("manager not running (");
    // Zero stands for no start by the watchdog. A manager that was already up is then shown
    // without a start time and with "0 starts".
    if (snapshot.last_manager_start != 0) {
        out.append(running ? "started " : "last started ");
        append_clock(out, snapshot.last_manager_start, clock);
        out.append(", ");
    }
    const unsigned long starts =
        snapshot.manager_starts_not_running + snapshot.manager_starts_restarted;
    out.appendf("%lu %s)", starts, starts == 1 ? "start" : "starts");
}

// Before the first pass the settings have not been read: the manager's first
// start comes before them.
void append_admindb(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    // Both must be empty: an address without a port, or a port without an address, is shown as it
    // is.
    if (snapshot.admindb_address[0] == '\0' && snapshot.admindb_port == 0) {
        out.append("admin db not read yet");
        return;
    }
    out.append("admin db ");
    out.append_shown(snapshot.admindb_address, sizeof snapshot.admindb_address);
    out.appendf(":%d ", snapshot.admindb_port);
    // Three states, the gravest first. With two failing passes and the down flag not yet set the
    // line says "failing 2 passes"; once it is set, "down (failing 4 passes)".
    if (snapshot.admindb_down) {
        out.append("down (");
        append_failing_passes(out, snapshot.admindb_failing_passes);
        out.append(")");
    } else if (snapshot.admindb_failing_passes > 0) {
        append_failing_passes(out, snapshot.admindb_failing_passes);
    } else {
        out.append("reachable");
    }
}

void append_rcpt_check(TextBuilder& out, const WatchdogSnapshot& snapshot, const Clock& clock) {
    // Nothing is written while the check has not been switched off. The part therefore brings its
    // own closing "; ", and the caller must not add one, or an empty part would leave a doubled
    // separator.
    if (!snapshot.rcpt_check_off)
        return;
    out.append("recipient check off");
    if (snapshot.rcpt_check_off_since != 0) {
        out.append(" since ");
        append_clock(out, snapshot.rcpt_check_off_since, clock);
    }
    out.append("; ");
}

// Holds the count to the size of the kept array, so the loops over it stay inside even if the
// stored number is larger.
std::size_t kept_count(const QuarantineView& view) {
    return view.kept_count < kMaxShownQuarantine ? view.kept_count : kMaxShownQuarantine;
}

// Only the failing ones are named: a healthy list is summed up by its size.
void append_quarantine(TextBuilder& out, const QuarantineView& view) {
    // With 6 databases listed and 5 of them failing, all kept, the text names three and ends in ",
    // 2 more failing".
    out.appendf("%zu %s", view.listed,
                view.listed == 1 ? "quarantine db listed" : "quarantine dbs listed");
    std::size_t named = 0;
    for (std::size_t i = 0; i < kept_count(view) && named < kQuarantineInStatusLine; ++i) {
        const QuarantineDb& db = view.kept[i];
        // Skipped without raising named, so healthy entries at the front of the list do not use up
        // the three places.
        if (db.failing_passes <= 0)
            continue;
        out.append(", ");
        out.append_shown(db.address, sizeof db.address);
        out.append(" ");
        append_failing_passes(out, db.failing_passes);
        ++named;
    }
    // The failing count also covers databases for which there was no room in kept. The comparison
    // comes first because the unsigned subtraction would wrap if fewer were failing than named.
    if (view.failing > named)
        out.appendf(", %zu more failing", view.failing - named);
}

void append_action(TextBuilder& out, const WatchdogSnapshot& snapshot, const Clock& clock) {
    // An empty text is the mark for no action; the time alone does not decide.
    if (snapshot.last_action[0] == '\0') {
        out.append("no action yet");
        return;
    }
    out.append("last action ");
    if (snapshot.last_action_time != 0) {
        append_clock(out, snapshot.last_action_time, clock);
        out.append(" ");
    }
    out.append_shown(snapshot.last_action, sizeof snapshot.last_action);
}

// After the last whole word that leaves room for the mark, without the
// separator the word ended on.
void cut_to_bound(std::string& line) {
    if (line.size() <= kStatusLineMax)
        return;
    // The mark's size without its zero byte is 3. If the bound were 200, room would be 197; a last
    // space at 190 with a ";" before it gives a cut at 189 and a line of 192 characters, mark
    // included. A space found at room itself still fits, since the space is dropped too.
    const std::size_t room = kStatusLineMax - (sizeof(kCutMark) - 1);
    std::size_t end = line.rfind(' ', room);
    // A line without a space in reach is cut inside the word, so the bound holds here as well.
    if (end == std::string::npos)
        end = room;
    while (end > 0 && (line[end - 1] == ';' || line[end - 1] == ','))
        --end;
    line.resize(end);
    line += kCutMark;
}

// The line before its cut.
std::string whole_status_line(const WatchdogSnapshot& snapshot, BreakDownTime break_down) {
    // Made once for the whole line, so that its times are all measured against the same day.
    const Clock clock = clock_of(snapshot, break_down);
    TextBuilder line(kStatusLineRoom);
    // The order of the parts decides what survives cut_to_bound: what stands later is lost first.
    line.appendf("pass %lu: ", snapshot.passes);
    append_watchdog(line, snapshot, clock);
    append_manager(line, snapshot, clock);
    line.append("; ");
    append_admindb(line, snapshot);
    line.append("; ");
    // No separator follows here, because this part writes its own when it writes anything.
    append_rcpt_check(line, snapshot, clock);
    append_quarantine(line, snapshot.quarantine);
    line.append("; ");
    append_action(line, snapshot, clock);
    if (snapshot.journal_lines_lost > 0) {
        line.appendf(", %lu %s lost", snapshot.journal_lines_lost,
                     snapshot.journal_lines_lost == 1 ? "journal line" : "journal lines");
    }
    return std::move(line.text());
}

// ---- metrics ----

// Both roles alike: the address as the settings or the peer list give it,
// and the port apart, so that one label selects a host whatever its role.
void database_sample(TextBuilder& out, const char* name, const char* role, const char* address,
                     int port, int value) {
    // Gives a line such as name{role="administration",address="db1",port="5000"} 1. The address
    // goes through append_label_value and not through %s, since a quote or line break in it would
    // break the sample.
    out.appendf("%s{role=\"%s\",address=\"", name, role);
    out.append_label_value(address, kAddressTextSize);
    out.appendf("\",port=\"%d\"} %d\n", port, value);
}

void watchdog_metrics(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    append_metric(out, "varomgrmon_passes_total", "counter", "Supervision passes completed.",
                  snapshot.passes);
    append_metric(out, "varomgrmon_last_pass_timestamp_seconds", "gauge",
                  "When the last pass ended, in seconds since the epoch (0: none yet).",
                  snapshot.last_pass_end);
    // Comparing this time with the last pass's end tells a long pass from a dead watchdog: during
    // a long wait the file can still be refreshed while last_pass_end stands still.
    append_metric(out, "varomgrmon_last_update_timestamp_seconds", "gauge",
                  "When this file was written, in seconds since the epoch.", snapshot.shown_at);
    append_metric(out, "varomgrmon_running", "gauge",
                  "Whether the watchdog runs (1) or has stopped (0).",
                  snapshot.running ? 1UL : 0UL);
}

void manager_metrics(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    append_metric(out, "varomgrmon_manager_running", "gauge",
                  "Whether the manager was running at the last check (1) or not (0).",
                  snapshot.manager_pid >= 1 ? 1UL : 0UL);
    // One family with two samples, told apart by their reason; their sum is the number of starts
    // in the status line.
    const char* const starts = "varomgrmon_manager_starts_total";
    append_metric_family(out, starts, "counter",
                         "Manager starts by the watchdog since it started, by reason.");
    out.appendf("%s{reason=\"not_running\"} %lu\n", starts, snapshot.manager_starts_not_running);
    out.appendf("%s{reason=\"restarted\"} %lu\n", starts, snapshot.manager_starts_restarted);
}

// The administration database is always there, and every listed quarantine
// database up to those kept: a series stays for as long as its database is
// listed, so an alert on it sees the failure begin and end.
void database_metrics(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    const QuarantineView& quarantine = snapshot.quarantine;
    const std::size_t kept = kept_count(quarantine);
    const char* const reachable = "varomgrmon_database_reachable";
    append_metric_family(out, reachable, "gauge",
                         "Whether the database answered its last probe (1) or not (0).");
    // Either sign is enough for a 0: a probe that failed in the latest passes, or an outage still
    // marked as down.
    database_sample(out, reachable, "administration", snapshot.admindb_address,
                    snapshot.admindb_port,
                    snapshot.admindb_failing_passes > 0 || snapshot.admindb_down ? 0 : 1);
    for (std::size_t i = 0; i < kept; ++i) {
        database_sample(out, reachable, "quarantine", quarantine.kept[i].address, kQuarantineDbPort,
                        quarantine.kept[i].failing_passes > 0 ? 0 : 1);
    }
    // A second walk over the same databases, because the exposition format wants the samples of
    // one family together. Writing both values in one loop would mix the two families.
    const char* const failing = "varomgrmon_database_failing_passes";
    append_metric_family(out, failing, "gauge",
                         "Consecutive passes in which the database did not answer its probe.");
    database_sample(out, failing, "administration", snapshot.admindb_address, snapshot.admindb_port,
                    snapshot.admindb_failing_passes);
    for (std::size_t i = 0; i < kept; ++i) {
        database_sample(out, failing, "quarantine", quarantine.kept[i].address, kQuarantineDbPort,
                        quarantine.kept[i].failing_passes);
    }
    // Both totals cover the full peer list, so they can exceed the number of quarantine series
    // above when more databases are listed than kept.
    append_metric(out, "varomgrmon_quarantine_databases_listed", "gauge",
                  "Quarantine databases in the peer list of the last complete check.",
                  static_cast<unsigned long>(quarantine.listed));
    append_metric(out, "varomgrmon_quarantine_databases_failing", "gauge",
                  "Listed quarantine databases whose last probe failed.",
                  static_cast<unsigned long>(quarantine.failing));
}

void rcpt_check_metrics(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    append_metric(out, "varomgrmon_rcpt_check_switched_off", "gauge",
                  "Whether this watchdog switched the recipient check off (1) or not (0); "
                  "it never switches it on again.",
                  snapshot.rcpt_check_off ? 1UL : 0UL);
    // The flag decides, not the stored time, so the value is 0 while the check has not been
    // switched off.
    append_metric(out, "varomgrmon_rcpt_check_switched_off_timestamp_seconds", "gauge",
                  "When the watchdog switched the recipient check off, in seconds since "
                  "the epoch (0: not switched off).",
                  snapshot.rcpt_check_off ? snapshot.rcpt_check_off_since : 0);
}

void overrun_metrics(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    const char* const overruns = "varomgrmon_bound_overruns_total";
    append_metric_family(
        out, overruns, "counter",
        "Commands and control scripts still running at their time bound, by command.");
    // Slots that never overran are written too, with 0, so that a first overrun shows as an
    // increase and not as a new series.
    for (std::size_t slot = 0; slot < kBoundOverrunSlots; ++slot) {
        out.appendf("%s{command=\"%s\"} %lu\n", overruns, overrun_label(slot),
                    snapshot.bound_overruns[slot]);
    }
}

// Every command has its series, so that a wait's end reads as a 0 and not as
// a series gone.
void waiting_metrics(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    const char* const waits = "varomgrmon_waiting";
    append_metric_family(out, waits, "gauge",
                         "Whether the watchdog waits for the command or control script (1) or "
                         "not (0).");
    for (std::size_t slot = 0; slot < kBoundOverrunSlots; ++slot) {
        // At most one slot gets a 1. waiting() stands first because the cast is only meaningful
        // for a slot that is not negative.
        const bool now =
            waiting(snapshot) && static_cast<std::size_t>(snapshot.waiting_slot) == slot;
        out.appendf("%s{command=\"%s\"} %d\n", waits, overrun_label(slot), now ? 1 : 0);
    }
    append_metric(out, "varomgrmon_waiting_since_timestamp_seconds", "gauge",
                  "When the wait under way began, in seconds since the epoch (0: none).",
                  waiting(snapshot) ? snapshot.waiting_since : 0);
}

}  // namespace

// The fallback answers for a slot outside the table; for slots below kBoundOverrunSlots the
// static_assert guarantees a row. The result is a literal and never null.
const char* overrun_label(std::size_t slot) {
    for (const OverrunLabel& row : kOverrunLabels) {
        if (row.slot == slot)
            return row.label;
    }
    return "unknown";
}

// Call this before the first add_quarantine_db of a new list. The old entries stay in kept and are
// overwritten one by one, so only those below kept_count may be read.
void begin_quarantine_list(QuarantineView& view) {
    view.listed = 0;
    view.kept_count = 0;
    view.failing = 0;
}

// The totals are raised before the test for room, so a database that no longer fits still counts
// as listed and, with a positive number of failing passes, as failing. Only its address and its
// own series are left out.
void add_quarantine_db(QuarantineView& view, const char* address, int failing_passes) {
    ++view.listed;
    if (failing_passes > 0)
        ++view.failing;
    if (view.kept_count >= kMaxShownQuarantine)
        return;
    QuarantineDb& db = view.kept[view.kept_count++];
    set_text(db.address, address);
    db.failing_passes = failing_passes;
}

namespace {

// The snapshot without what view_changed leaves aside.
WatchdogSnapshot lasting_part(const WatchdogSnapshot& snapshot) {
    // Clears what moves on without news for the operator, such as the pass number and the times of
    // the view. If these stayed, each pass would look changed and the metrics file would be
    // written at the end of every pass.
    WatchdogSnapshot part = snapshot;
    part.passes = 0;
    part.last_pass_end = 0;
    // With the same zero on both sides, times are set against the same day in both lines.
    // Otherwise midnight alone would add dates to the line and count as a change.
    part.shown_at = 0;
    memset(part.bound_overruns, 0, sizeof part.bound_overruns);
    part.journal_lines_lost = 0;
    part.metrics_writes_skipped = 0;
    return part;
}

}  // namespace

// Compares what would be shown, not the fields, so leftovers in unused entries do not matter. Both
// texts are needed: the last action appears only in the line, and a fourth failing database by
// address only in the metrics. The line is taken before its cut, so a change in the part cut off
// counts too. A growing number of failing passes is a change, so an outage makes each of its
// passes count. gmtime_r keeps the local time zone out of it.
bool view_changed(const WatchdogSnapshot& before, const WatchdogSnapshot& after) {
    const WatchdogSnapshot was = lasting_part(before);
    const WatchdogSnapshot is = lasting_part(after);
    return whole_status_line(was, gmtime_r) != whole_status_line(is, gmtime_r) ||
           metrics_text(was) != metrics_text(is);
}

// An empty text takes the view back to "no action yet", whatever the time.
void set_last_action(WatchdogSnapshot& snapshot, time_t when, const char* text) {
    set_text(snapshot.last_action, text);
    snapshot.last_action_time = when;
}

// The only step that applies the length bound; view_changed works with the whole line instead.
std::string status_line(const WatchdogSnapshot& snapshot, BreakDownTime break_down) {
    std::string line = whole_status_line(snapshot, break_down);
    cut_to_bound(line);
    return line;
}

// Depends on the snapshot alone, so equal snapshots give equal text; view_changed relies on that.
std::string metrics_text(const WatchdogSnapshot& snapshot) {
    TextBuilder out(kMetricsRoom);
    watchdog_metrics(out, snapshot);
    manager_metrics(out, snapshot);
    database_metrics(out, snapshot);
    rcpt_check_metrics(out, snapshot);
    append_metric(out, "varomgrmon_recovery_actions_total", "counter",
                  "Recovery actions the watchdog took (kills and restarts).",
                  snapshot.recovery_actions);
    overrun_metrics(out, snapshot);
    waiting_metrics(out, snapshot);
    append_metric(out, "varomgrmon_journal_lines_lost_total", "counter",
                  "Journal lines the system log did not take in time.",
                  snapshot.journal_lines_lost);
    // A failed write cannot report itself: its count reaches the file with the next write that
    // succeeds.
    append_metric(out, "varomgrmon_metrics_writes_skipped_total", "counter",
                  "Metrics writes skipped for a full disk or a read-only folder.",
                  snapshot.metrics_writes_skipped);
    return std::move(out.text());
}

}  // namespace watchdog
