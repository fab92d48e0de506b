// The status line and the metrics text, each made from one snapshot and
// nothing else. Every text taken from outside (addresses, the action) is
// shown as printable ASCII: a newline could forge a second line, and a byte
// of a UTF-8 character cut at its field's end would make the metrics text
// invalid UTF-8, which a scraper refuses whole.
#include "status_view.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace watchdog {
namespace {

struct OverrunLabel {
    std::size_t slot;
    const char* label;
};

constexpr OverrunLabel kOverrunLabels[] = {
    {overrun_slot(Command::kDisableRcptCheck), "disable_rcpt_check"},
    {overrun_slot(Command::kKillEuqutil), "killall_euqutil"},
    {overrun_slot(Command::kKillDbMaintain), "killall_db_maintain"},
    {overrun_slot(Command::kPeerList), "peer_list"},
    {kManagerScriptSlot, "S99MANAGER"},
    {kRcVaroSlot, "rcVaro"},
};

constexpr bool each_slot_has_one_label() {
    for (std::size_t slot = 0; slot < kBoundOverrunSlots; ++slot) {
        int labels = 0;
        for (const OverrunLabel& row : kOverrunLabels)
            labels += row.slot == slot ? 1 : 0;
        if (labels != 1)
            return false;
    }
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
// Room for the metrics text of a few failing databases; more of them grow
// the string.
constexpr std::size_t kMetricsRoom = 4096;
// Most formatted pieces are shorter and take no second formatting.
constexpr std::size_t kPieceRoom = 256;

bool printable_ascii(char c) {
    return c >= ' ' && c <= '~';
}

// Both texts are built by appending to one string reserved once: each piece
// is formatted in place instead of by a chain of temporary strings.
class TextBuilder {
  public:
    explicit TextBuilder(std::size_t room) { text_.reserve(room); }

    void append(const char* text) __attribute__((noinline));
    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // At most the field's size: a field the loop filled without its zero
    // still ends there. Bytes outside printable ASCII become '?'; as a label
    // value, quotes, backslashes and newlines are escaped so that the format
    // reads them back.
    void append_shown(const char* field, std::size_t size, bool label_value);

    std::string& text() { return text_; }

  private:
    std::string text_;
};

void TextBuilder::appendf(const char* format, ...) {
    char piece[kPieceRoom];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof piece) {
        text_.append(piece, static_cast<std::size_t>(length));
    } else if (length > 0) {
        // Formatted once more straight into the string; the zero written
        // after the end is the one the string keeps there anyway.
        const std::size_t at = text_.size();
        text_.resize(at + static_cast<std::size_t>(length));
        vsnprintf(&text_[at], static_cast<std::size_t>(length) + 1, format, again);
    }
    va_end(again);
}

void TextBuilder::append(const char* text) {
    text_ += text;
}

void TextBuilder::append_shown(const char* field, std::size_t size, bool label_value) {
    // The fields shown are the addresses and the action; an escaped byte
    // takes two.
    static_assert(kAddressTextSize <= kActionTextSize, "the action is the longest field");
    char shown[2 * kActionTextSize];
    std::size_t length = 0;
    for (std::size_t i = 0; i < size && i < kActionTextSize && field[i] != '\0'; ++i) {
        const char c = field[i];
        if (label_value && (c == '\\' || c == '"' || c == '\n')) {
            shown[length++] = '\\';
            shown[length++] = c == '\n' ? 'n' : c;
        } else {
            shown[length++] = printable_ascii(c) ? c : '?';
        }
    }
    text_.append(shown, length);
}

void append_clock(TextBuilder& out, time_t when, BreakDownTime break_down) {
    struct tm parts = {};
    if (break_down(&when, &parts) == nullptr)
        out.append("??:??:??");
    else
        out.appendf("%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

void append_failing_passes(TextBuilder& out, int passes) {
    if (passes < 0)
        passes = 0;
    out.appendf("failing %d %s", passes, passes == 1 ? "pass" : "passes");
}

void append_manager(TextBuilder& out, const WatchdogSnapshot& snapshot, BreakDownTime break_down) {
    const bool running = snapshot.manager_pid >= 1;
    if (running)
        out.appendf("manager running (pid %d, ", snapshot.manager_pid);
    else
        out.append("manager not running (");
    if (snapshot.last_manager_start != 0) {
        out.append(running ? "started " : "last started ");
        append_clock(out, snapshot.last_manager_start, break_down);
        out.append(", ");
    }
    const unsigned long starts =
        snapshot.manager_starts_not_running + snapshot.manager_starts_restarted;
    out.appendf("%lu %s)", starts, starts == 1 ? "start" : "starts");
}

// Before the first pass the settings have not been read: the manager's first
// start comes before them.
void append_admindb(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    if (snapshot.admindb_address[0] == '\0' && snapshot.admindb_port == 0) {
        out.append("admin db not read yet");
        return;
    }
    out.append("admin db ");
    out.append_shown(snapshot.admindb_address, sizeof snapshot.admindb_address, false);
    out.appendf(":%d ", snapshot.admindb_port);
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

std::size_t kept_failing(const WatchdogSnapshot& snapshot) {
    return snapshot.quarantine_failing_kept < kMaxShownQuarantine ? snapshot.quarantine_failing_kept
                                                                  : kMaxShownQuarantine;
}

void append_quarantine(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    out.appendf("%zu %s", snapshot.quarantine_listed,
                snapshot.quarantine_listed == 1 ? "quarantine db listed" : "quarantine dbs listed");
    const std::size_t kept = kept_failing(snapshot);
    const std::size_t named = kept < kQuarantineInStatusLine ? kept : kQuarantineInStatusLine;
    for (std::size_t i = 0; i < named; ++i) {
        const FailingQuarantineDb& db = snapshot.quarantine_failing[i];
        out.append(", ");
        out.append_shown(db.address, sizeof db.address, false);
        out.append(" ");
        append_failing_passes(out, db.failing_passes);
    }
    const unsigned long unnamed = (kept - named) + snapshot.quarantine_failing_more;
    if (unnamed > 0)
        out.appendf(", %lu more failing", unnamed);
}

void append_action(TextBuilder& out, const WatchdogSnapshot& snapshot, BreakDownTime break_down) {
    if (snapshot.last_action[0] == '\0') {
        out.append("no action yet");
        return;
    }
    out.append("last action ");
    if (snapshot.last_action_time != 0) {
        append_clock(out, snapshot.last_action_time, break_down);
        out.append(" ");
    }
    out.append_shown(snapshot.last_action, sizeof snapshot.last_action, false);
}

// After the last whole word that leaves room for the mark, without the
// separator the word ended on.
void cut_to_bound(std::string& line) {
    if (line.size() <= kStatusLineMax)
        return;
    const std::size_t room = kStatusLineMax - (sizeof(kCutMark) - 1);
    std::size_t end = line.rfind(' ', room);
    if (end == std::string::npos)
        end = room;
    while (end > 0 && (line[end - 1] == ';' || line[end - 1] == ','))
        --end;
    line.resize(end);
    line += kCutMark;
}

// ---- metrics ----

void family(TextBuilder& out, const char* name, const char* type, const char* help) {
    out.appendf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void sample(TextBuilder& out, const char* name, unsigned long value) {
    out.appendf("%s %lu\n", name, value);
}

// Named as its journal lines name it: the quarantine databases by address,
// the administration database (the one given a port) with its port.
void database_sample(TextBuilder& out, const char* name, const char* address, const int* port,
                     int value) {
    out.appendf("%s{role=\"%s\",address=\"", name,
                port != nullptr ? "administration" : "quarantine");
    out.append_shown(address, kAddressTextSize, true);
    if (port != nullptr)
        out.appendf(":%d", *port);
    out.appendf("\"} %d\n", value);
}

void manager_metrics(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    family(out, "varomgrmon_manager_running", "gauge",
           "Whether the manager was running at the last check (1) or not (0).");
    sample(out, "varomgrmon_manager_running", snapshot.manager_pid >= 1 ? 1UL : 0UL);
    family(out, "varomgrmon_manager_starts_total", "counter",
           "Manager starts by the watchdog since it started, by reason.");
    out.appendf(
        "varomgrmon_manager_starts_total{reason=\"not_running\"} %lu\n"
        "varomgrmon_manager_starts_total{reason=\"restarted\"} %lu\n",
        snapshot.manager_starts_not_running, snapshot.manager_starts_restarted);
}

// The administration database is always there. Of the quarantine databases
// only the failing ones kept are: the snapshot holds no names of the healthy
// ones, so that its size does not follow the peer list; the count listed
// says how many there are.
void database_metrics(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    const std::size_t kept = kept_failing(snapshot);
    family(out, "varomgrmon_database_reachable", "gauge",
           "Whether the database answered its last probe (1) or not (0); quarantine "
           "databases only while failing.");
    database_sample(out, "varomgrmon_database_reachable", snapshot.admindb_address,
                    &snapshot.admindb_port,
                    snapshot.admindb_failing_passes > 0 || snapshot.admindb_down ? 0 : 1);
    for (std::size_t i = 0; i < kept; ++i) {
        database_sample(out, "varomgrmon_database_reachable",
                        snapshot.quarantine_failing[i].address, nullptr, 0);
    }
    family(out, "varomgrmon_database_failing_passes", "gauge",
           "Consecutive passes in which the database did not answer its probe.");
    database_sample(out, "varomgrmon_database_failing_passes", snapshot.admindb_address,
                    &snapshot.admindb_port, snapshot.admindb_failing_passes);
    for (std::size_t i = 0; i < kept; ++i) {
        const FailingQuarantineDb& db = snapshot.quarantine_failing[i];
        database_sample(out, "varomgrmon_database_failing_passes", db.address, nullptr,
                        db.failing_passes);
    }
    family(out, "varomgrmon_quarantine_databases_listed", "gauge",
           "Quarantine databases in the peer list of the last pass.");
    sample(out, "varomgrmon_quarantine_databases_listed",
           static_cast<unsigned long>(snapshot.quarantine_listed));
}

void overrun_metrics(TextBuilder& out, const WatchdogSnapshot& snapshot) {
    family(out, "varomgrmon_bound_overruns_total", "counter",
           "Commands and control scripts still running at their time bound, by command.");
    for (std::size_t slot = 0; slot < kBoundOverrunSlots; ++slot) {
        out.appendf("varomgrmon_bound_overruns_total{command=\"%s\"} %lu\n", overrun_label(slot),
                    snapshot.bound_overruns[slot]);
    }
}

}  // namespace

const char* overrun_label(std::size_t slot) {
    for (const OverrunLabel& row : kOverrunLabels) {
        if (row.slot == slot)
            return row.label;
    }
    return "unknown";
}

void begin_quarantine_list(WatchdogSnapshot& snapshot, std::size_t listed) {
    snapshot.quarantine_listed = listed;
    snapshot.quarantine_failing_kept = 0;
    snapshot.quarantine_failing_more = 0;
}

void add_failing_quarantine(WatchdogSnapshot& snapshot, const char* address, int failing_passes) {
    if (snapshot.quarantine_failing_kept >= kMaxShownQuarantine) {
        ++snapshot.quarantine_failing_more;
        return;
    }
    FailingQuarantineDb& db = snapshot.quarantine_failing[snapshot.quarantine_failing_kept++];
    set_text(db.address, address);
    db.failing_passes = failing_passes;
}

namespace {

bool same_failing_quarantine(const WatchdogSnapshot& a, const WatchdogSnapshot& b) {
    if (a.quarantine_failing_kept != b.quarantine_failing_kept ||
        a.quarantine_failing_more != b.quarantine_failing_more)
        return false;
    for (std::size_t i = 0; i < a.quarantine_failing_kept; ++i) {
        if (a.quarantine_failing[i].failing_passes != b.quarantine_failing[i].failing_passes ||
            strcmp(a.quarantine_failing[i].address, b.quarantine_failing[i].address) != 0)
            return false;
    }
    return true;
}

}  // namespace

bool view_changed(const WatchdogSnapshot& before, const WatchdogSnapshot& after) {
    return before.manager_pid != after.manager_pid ||
           before.manager_starts_not_running != after.manager_starts_not_running ||
           before.manager_starts_restarted != after.manager_starts_restarted ||
           before.admindb_failing_passes != after.admindb_failing_passes ||
           before.admindb_down != after.admindb_down ||
           before.quarantine_listed != after.quarantine_listed ||
           !same_failing_quarantine(before, after) ||
           before.recovery_actions != after.recovery_actions ||
           before.rcpt_check_off != after.rcpt_check_off;
}

void set_last_action(WatchdogSnapshot& snapshot, time_t when, const char* text) {
    set_text(snapshot.last_action, text);
    snapshot.last_action_time = when;
}

std::string status_line(const WatchdogSnapshot& snapshot, BreakDownTime break_down) {
    TextBuilder line(kStatusLineRoom);
    line.appendf("pass %lu: ", snapshot.passes);
    append_manager(line, snapshot, break_down);
    line.append("; ");
    append_admindb(line, snapshot);
    line.append("; ");
    if (snapshot.rcpt_check_off) {
        line.append("recipient check off");
        if (snapshot.rcpt_check_off_since != 0) {
            line.append(" since ");
            append_clock(line, snapshot.rcpt_check_off_since, break_down);
        }
        line.append("; ");
    }
    append_quarantine(line, snapshot);
    line.append("; ");
    append_action(line, snapshot, break_down);
    if (snapshot.journal_lines_lost > 0) {
        line.appendf(", %lu %s lost", snapshot.journal_lines_lost,
                     snapshot.journal_lines_lost == 1 ? "journal line" : "journal lines");
    }
    cut_to_bound(line.text());
    return std::move(line.text());
}

std::string metrics_text(const WatchdogSnapshot& snapshot) {
    TextBuilder out(kMetricsRoom);
    family(out, "varomgrmon_passes_total", "counter", "Supervision passes completed.");
    sample(out, "varomgrmon_passes_total", snapshot.passes);
    family(out, "varomgrmon_last_pass_timestamp_seconds", "gauge",
           "When the last pass ended, in seconds since the epoch (0: none yet).");
    out.appendf("varomgrmon_last_pass_timestamp_seconds %lld\n",
                static_cast<long long>(snapshot.last_pass_end));
    manager_metrics(out, snapshot);
    database_metrics(out, snapshot);
    family(out, "varomgrmon_recovery_actions_total", "counter",
           "Recovery actions the watchdog took (kills and restarts).");
    sample(out, "varomgrmon_recovery_actions_total", snapshot.recovery_actions);
    overrun_metrics(out, snapshot);
    family(out, "varomgrmon_journal_lines_lost_total", "counter",
           "Journal lines the system log did not take in time.");
    sample(out, "varomgrmon_journal_lines_lost_total", snapshot.journal_lines_lost);
    family(out, "varomgrmon_metrics_writes_skipped_total", "counter",
           "Metrics writes skipped for a full disk or a read-only folder.");
    sample(out, "varomgrmon_metrics_writes_skipped_total", snapshot.metrics_writes_skipped);
    return std::move(out.text());
}

}  // namespace watchdog
