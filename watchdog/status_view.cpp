// The status line and the metrics text, each made from one snapshot and
// nothing else. Every text taken from outside (addresses, the action) is
// shown as printable ASCII: a newline could forge a second line, and a byte
// of a UTF-8 character cut at its field's end would make the metrics text
// invalid UTF-8, which a scraper refuses whole.
#include "status_view.h"

#include <cstdio>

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

bool printable_ascii(char c) {
    return c >= ' ' && c <= '~';
}

// At most the field's size: a field the loop filled without its zero still
// ends there.
template <std::size_t N>
std::string printable(const char (&field)[N]) {
    std::string text(field, strnlen(field, N));
    for (char& c : text) {
        if (!printable_ascii(c))
            c = '?';
    }
    return text;
}

std::string clock_text(time_t when, BreakDownTime break_down) {
    struct tm parts = {};
    if (break_down(&when, &parts) == nullptr)
        return "??:??:??";
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string count_of(unsigned long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string manager_part(const WatchdogSnapshot& snapshot, BreakDownTime break_down) {
    const bool running = snapshot.manager_pid >= 1;
    std::string text = running
                           ? "manager running (pid " + std::to_string(snapshot.manager_pid) + ", "
                           : "manager not running (";
    if (snapshot.last_manager_start != 0) {
        text += running ? "started " : "last started ";
        text += clock_text(snapshot.last_manager_start, break_down) + ", ";
    }
    const unsigned long starts =
        snapshot.manager_starts_not_running + snapshot.manager_starts_restarted;
    return text + count_of(starts, "start", "starts") + ")";
}

std::string failing_passes(int passes) {
    return "failing " +
           count_of(passes > 0 ? static_cast<unsigned long>(passes) : 0, "pass", "passes");
}

std::string admindb_endpoint(const WatchdogSnapshot& snapshot) {
    return printable(snapshot.admindb_address) + ":" + std::to_string(snapshot.admindb_port);
}

// Before the first pass the settings have not been read: the manager's first
// start comes before them.
std::string admindb_part(const WatchdogSnapshot& snapshot) {
    if (snapshot.admindb_address[0] == '\0' && snapshot.admindb_port == 0)
        return "admin db not read yet";
    const std::string text = "admin db " + admindb_endpoint(snapshot);
    if (snapshot.admindb_down)
        return text + " down (" + failing_passes(snapshot.admindb_failing_passes) + ")";
    if (snapshot.admindb_failing_passes > 0)
        return text + " " + failing_passes(snapshot.admindb_failing_passes);
    return text + " reachable";
}

std::string rcpt_check_part(const WatchdogSnapshot& snapshot, BreakDownTime break_down) {
    if (snapshot.rcpt_check_off_since == 0)
        return "recipient check off";
    return "recipient check off since " + clock_text(snapshot.rcpt_check_off_since, break_down);
}

std::size_t kept_failing(const WatchdogSnapshot& snapshot) {
    return snapshot.quarantine_failing_kept < kMaxShownQuarantine ? snapshot.quarantine_failing_kept
                                                                  : kMaxShownQuarantine;
}

std::string quarantine_part(const WatchdogSnapshot& snapshot) {
    std::string text =
        count_of(snapshot.quarantine_listed, "quarantine db listed", "quarantine dbs listed");
    const std::size_t kept = kept_failing(snapshot);
    const std::size_t named = kept < kQuarantineInStatusLine ? kept : kQuarantineInStatusLine;
    for (std::size_t i = 0; i < named; ++i) {
        const FailingQuarantineDb& db = snapshot.quarantine_failing[i];
        text += ", " + printable(db.address) + " " + failing_passes(db.failing_passes);
    }
    const unsigned long unnamed = (kept - named) + snapshot.quarantine_failing_more;
    if (unnamed > 0)
        text += ", " + std::to_string(unnamed) + " more failing";
    return text;
}

std::string action_part(const WatchdogSnapshot& snapshot, BreakDownTime break_down) {
    if (snapshot.last_action[0] == '\0')
        return "no action yet";
    std::string text = "last action ";
    if (snapshot.last_action_time != 0)
        text += clock_text(snapshot.last_action_time, break_down) + " ";
    return text + printable(snapshot.last_action);
}

// After the last whole word that leaves room for the mark, without the
// separator the word ended on.
std::string cut_to_bound(std::string line) {
    if (line.size() <= kStatusLineMax)
        return line;
    const std::size_t room = kStatusLineMax - (sizeof(kCutMark) - 1);
    std::size_t end = line.rfind(' ', room);
    if (end == std::string::npos)
        end = room;
    while (end > 0 && (line[end - 1] == ';' || line[end - 1] == ','))
        --end;
    line.resize(end);
    return line + kCutMark;
}

// ---- metrics ----

// A label value as the format reads it back; other bytes outside printable
// ASCII become '?' (see the top of the file).
std::string label_value(const std::string& raw) {
    std::string text;
    for (const char c : raw) {
        if (c == '\\' || c == '"') {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += printable_ascii(c) ? c : '?';
        }
    }
    return text;
}

template <std::size_t N>
std::string label_value(const char (&field)[N]) {
    return label_value(std::string(field, strnlen(field, N)));
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

// `labels` as they stand between the braces; empty for none.
void sample(std::string& out, const char* name, const std::string& labels,
            const std::string& value) {
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    out += " " + value + "\n";
}

void sample(std::string& out, const char* name, const std::string& labels, unsigned long value) {
    sample(out, name, labels, std::to_string(value));
}

std::string database_labels(const char* role, const std::string& address) {
    return std::string("role=\"") + role + "\",address=\"" + address + "\"";
}

void manager_metrics(std::string& out, const WatchdogSnapshot& snapshot) {
    family(out, "varomgrmon_manager_running", "gauge",
           "Whether the manager was running at the last check (1) or not (0).");
    sample(out, "varomgrmon_manager_running", "", snapshot.manager_pid >= 1 ? 1UL : 0UL);
    family(out, "varomgrmon_manager_starts_total", "counter",
           "Manager starts by the watchdog since it started, by reason.");
    sample(out, "varomgrmon_manager_starts_total", "reason=\"not_running\"",
           snapshot.manager_starts_not_running);
    sample(out, "varomgrmon_manager_starts_total", "reason=\"restarted\"",
           snapshot.manager_starts_restarted);
}

// The administration database is always there. Of the quarantine databases
// only the failing ones kept are: the snapshot holds no names of the healthy
// ones, so that its size does not follow the peer list; the count listed
// says how many there are.
void database_metrics(std::string& out, const WatchdogSnapshot& snapshot) {
    // Named as its journal lines name it: the quarantine databases by address,
    // the administration database with its port.
    const std::string admindb =
        database_labels("administration", label_value(snapshot.admindb_address) + ":" +
                                              std::to_string(snapshot.admindb_port));
    const std::size_t kept = kept_failing(snapshot);
    family(out, "varomgrmon_database_reachable", "gauge",
           "Whether the database answered its last probe (1) or not (0); quarantine "
           "databases only while failing.");
    sample(out, "varomgrmon_database_reachable", admindb,
           snapshot.admindb_failing_passes > 0 || snapshot.admindb_down ? 0UL : 1UL);
    for (std::size_t i = 0; i < kept; ++i) {
        const FailingQuarantineDb& db = snapshot.quarantine_failing[i];
        sample(out, "varomgrmon_database_reachable",
               database_labels("quarantine", label_value(db.address)), 0UL);
    }
    family(out, "varomgrmon_database_failing_passes", "gauge",
           "Consecutive passes in which the database did not answer its probe.");
    sample(out, "varomgrmon_database_failing_passes", admindb,
           std::to_string(snapshot.admindb_failing_passes));
    for (std::size_t i = 0; i < kept; ++i) {
        const FailingQuarantineDb& db = snapshot.quarantine_failing[i];
        sample(out, "varomgrmon_database_failing_passes",
               database_labels("quarantine", label_value(db.address)),
               std::to_string(db.failing_passes));
    }
    family(out, "varomgrmon_quarantine_databases_listed", "gauge",
           "Quarantine databases in the peer list of the last pass.");
    sample(out, "varomgrmon_quarantine_databases_listed", "",
           static_cast<unsigned long>(snapshot.quarantine_listed));
}

void overrun_metrics(std::string& out, const WatchdogSnapshot& snapshot) {
    family(out, "varomgrmon_bound_overruns_total", "counter",
           "Commands and control scripts still running at their time bound, by command.");
    for (std::size_t slot = 0; slot < kBoundOverrunSlots; ++slot) {
        sample(out, "varomgrmon_bound_overruns_total",
               std::string("command=\"") + overrun_label(slot) + "\"",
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
    std::string line = "pass " + std::to_string(snapshot.passes) + ": ";
    line += manager_part(snapshot, break_down) + "; " + admindb_part(snapshot) + "; ";
    if (snapshot.rcpt_check_off)
        line += rcpt_check_part(snapshot, break_down) + "; ";
    line += quarantine_part(snapshot) + "; " + action_part(snapshot, break_down);
    if (snapshot.journal_lines_lost > 0)
        line +=
            ", " + count_of(snapshot.journal_lines_lost, "journal line", "journal lines") + " lost";
    return cut_to_bound(line);
}

std::string metrics_text(const WatchdogSnapshot& snapshot) {
    std::string out;
    family(out, "varomgrmon_passes_total", "counter", "Supervision passes completed.");
    sample(out, "varomgrmon_passes_total", "", snapshot.passes);
    family(out, "varomgrmon_last_pass_timestamp_seconds", "gauge",
           "When the last pass ended, in seconds since the epoch (0: none yet).");
    sample(out, "varomgrmon_last_pass_timestamp_seconds", "",
           std::to_string(static_cast<long long>(snapshot.last_pass_end)));
    manager_metrics(out, snapshot);
    database_metrics(out, snapshot);
    family(out, "varomgrmon_recovery_actions_total", "counter",
           "Recovery actions the watchdog took (kills and restarts).");
    sample(out, "varomgrmon_recovery_actions_total", "", snapshot.recovery_actions);
    overrun_metrics(out, snapshot);
    family(out, "varomgrmon_journal_lines_lost_total", "counter",
           "Journal lines the system log did not take in time.");
    sample(out, "varomgrmon_journal_lines_lost_total", "", snapshot.journal_lines_lost);
    family(out, "varomgrmon_metrics_writes_skipped_total", "counter",
           "Metrics writes skipped for a full disk or a read-only folder.");
    sample(out, "varomgrmon_metrics_writes_skipped_total", "", snapshot.metrics_writes_skipped);
    return out;
}

}  // namespace watchdog
