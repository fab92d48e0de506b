// The journal: its fixed lines at their levels, the datagram each line
// becomes, and the writer on a real socket in a temporary folder: it never
// waits for a logger that does not read, counts what it drops and says so
// once a line gets through again, and connects anew after a logger restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "journal.h"
#include "test_support.h"

namespace watchdog {
namespace {

// The journal's lines as a logger on a private socket receives them, each
// as "PRIORITY text": the header's time and pid are the datagram tests' part.
class JournalTest : public ::testing::Test {
  protected:
    // An assertion that fails in SetUp keeps the test body from running, so a receiver that could
    // not bind shows up here and not as missing lines in each test.
    void SetUp() override { ASSERT_TRUE(logger_.bound()); }

    // Empties the logger's queue, so each call returns just the lines written since the one
    // before. A datagram without the expected header is kept, marked "unreadable", so that it
    // fails the caller's comparison and shows its content.
    std::vector<std::string> received() {
        std::vector<std::string> lines;
        for (const std::string& datagram : logger_.take_all()) {
            const std::string::size_type priority_end = datagram.find('>');
            const std::string::size_type text = datagram.find("]: ");
            // An empty datagram ends up here too: index 0 of an empty const string is a zero byte,
            // which is not '<'.
            if (datagram[0] != '<' || priority_end == std::string::npos ||
                text == std::string::npos) {
                lines.push_back("unreadable: " + datagram);
                continue;
            }
            // atoi stops at the '>', and the mask drops the facility: "<29>" gives 29, and 29 & 7
            // is 5, LOG_NOTICE.
            const int priority = atoi(datagram.c_str() + 1) & LOG_PRIMASK;
            lines.push_back(std::to_string(priority) + " " + datagram.substr(text + 3));
        }
        return lines;
    }

    // The order of these four members matters, as they are initialised from top to bottom: the
    // path needs the folder, and the receiver and the journal need the path. Destruction runs the
    // other way, so the characters behind path_.c_str() outlive the journal.
    const test::ScopedTempDir dir_;
    const std::string path_ = dir_ / "log";
    test::DatagramReceiver logger_{path_};
    JournalSocket journal_{path_.c_str()};
};

TEST_F(JournalTest, FixedLinesAndTheirLevels) {
    const std::string notice = std::to_string(LOG_NOTICE) + " ";
    struct {
        const char* name;
        std::function<void(JournalSocket&)> write;
        std::string expected;
    } const cases[] = {
        {"start",
         [](JournalSocket& journal) {
             journal_started("Version 8.2 $Date: x$", "/opt/kelp/varo", 4321, journal);
         },
         notice + "started, Version 8.2 $Date: x$, root /opt/kelp/varo, pid 4321"},
        {"end by SIGTERM", [](JournalSocket& journal) { journal_stopped(SIGTERM, 0, journal); },
         notice + "stopped by SIGTERM (15), exit status 0"},
        {"end by SIGINT", [](JournalSocket& journal) { journal_stopped(SIGINT, 0, journal); },
         notice + "stopped by SIGINT (2), exit status 0"},
        {"end without a known signal",
         [](JournalSocket& journal) { journal_stopped(0, 0, journal); },
         notice + "stopped by signal (0), exit status 0"},
    };
    // All rows share one journal and one logger. That works because received() takes away each
    // row's line before the next row writes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write(journal_);
        // Comparing the whole vector also fails a row that writes no line or more than one.
        EXPECT_EQ(received(), std::vector<std::string>{c.expected});
    }
}

// This test looks at the raw datagram, since received() cuts off the header. 27 is facility daemon
// (24) plus LOG_ERR (3). The time is the real one, so only its shape is matched, with a blank
// allowed as the first character of the day; the pid must be this process's.
TEST_F(JournalTest, LinesCarryTheWatchdogsPid) {
    journal_line(journal_, LOG_ERR, "a line");
    const std::vector<std::string> datagrams = logger_.take_all();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_TRUE(test::matches_whole(datagrams[0],
                                    "<27>[A-Z][a-z]{2} [ 1-3][0-9] "
                                    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] varomgrmon\\[" +
                                        std::to_string(getpid()) + "\\]: a line"))
        << datagrams[0];
}

// The root alone is longer than a line may be. What arrives is the level, a blank and 1023
// characters of text, 1025 in all; the start of the line is intact, and the cut falls inside the
// root, so the pid at the end is lost.
TEST_F(JournalTest, LongLinesAreCutNotOverrun) {
    const std::string root(2000, 'r');
    journal_started("v", root.c_str(), 1, journal_);
    const std::vector<std::string> lines = received();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), std::to_string(LOG_NOTICE).size() + 1 + 1023);
    const std::string start = std::to_string(LOG_NOTICE) + " started, v, root rrr";
    EXPECT_EQ(lines[0].compare(0, start.size(), start), 0);
}

// The stamp's month counts from 0, so {0, 5, ...} is "Jan  5" and {11, 24, ...} is "Dec 24". The
// size includes the closing zero: in the row with size 42 the header takes 36 characters, which
// leaves 5 for the text ("abcde") and one for the zero.
TEST(JournalDatagramTest, FormatAsTheSystemLoggerReadsIt) {
    struct {
        const char* name;
        int priority;
        JournalStamp stamp;
        long pid;
        const char* text;
        std::size_t size;
        const char* expected;
    } const cases[] = {
        {"notice, facility daemon, day padded with a blank",
         LOG_NOTICE,
         {0, 5, 7, 3, 9},
         4321,
         "started",
         200,
         "<29>Jan  5 07:03:09 varomgrmon[4321]: started"},
        {"warning, two-digit day",
         LOG_WARNING,
         {11, 24, 23, 59, 58},
         1,
         "down",
         200,
         "<28>Dec 24 23:59:58 varomgrmon[1]: down"},
        {"err in midsummer",
         LOG_ERR,
         {5, 30, 0, 0, 0},
         2147483647,
         "x",
         200,
         "<27>Jun 30 00:00:00 varomgrmon[2147483647]: x"},
        {"a caller's facility is not taken",
         LOG_LOCAL7 | LOG_NOTICE,
         {9, 1, 12, 0, 0},
         9,
         "",
         200,
         "<29>Oct  1 12:00:00 varomgrmon[9]: "},
        {"text cut at the buffer",
         LOG_NOTICE,
         {2, 15, 1, 2, 3},
         77,
         "abcdefgh",
         42,
         "<29>Mar 15 01:02:03 varomgrmon[77]: abcde"},
        {"header cut at the buffer", LOG_NOTICE, {2, 15, 1, 2, 3}, 77, "abc", 10, "<29>Mar 1"},
        {"room for the zero only", LOG_NOTICE, {2, 15, 1, 2, 3}, 77, "abc", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight marker bytes lie behind the size the formatter is told, so a write past the end
        // changes them instead of foreign memory.
        std::vector<char> buffer(c.size + 8, '#');
        // The result is the number of characters really written, without the zero. Unlike
        // snprintf's result it does not count what was cut off, so it can be used directly as the
        // length to send.
        const std::size_t length =
            format_journal_datagram(buffer.data(), c.size, c.priority, c.stamp, c.pid, c.text);
        EXPECT_EQ(std::string(buffer.data(), length), c.expected);
        EXPECT_EQ(buffer[length], '\0');
        EXPECT_EQ(std::string(buffer.data() + c.size, 8), "########") << "written past the size";
    }
    // With size 0 there is no room even for the closing zero, so the buffer must stay as it was
    // and the length is 0.
    char untouched = '#';
    EXPECT_EQ(format_journal_datagram(&untouched, 0, LOG_NOTICE, {0, 1, 0, 0, 0}, 1, "x"), 0u);
    EXPECT_EQ(untouched, '#');
}

// A fixed time and pid make whole datagrams comparable. The month counts from 0, so 6 is July. The
// header text in datagram() is written out by hand and must be changed together with these two
// values.
constexpr JournalStamp kStamp = {6, 4, 12, 30, 0};
constexpr long kPid = 4242;

// The datagram that kStamp and kPid give for a line.
std::string datagram(int priority, const std::string& text) {
    return "<" + std::to_string(LOG_DAEMON | priority) +
           ">Jul  4 12:30:00 varomgrmon[4242]: " + text;
}

// The report is a warning whatever the level of the lost lines, and carries the stamp and pid of
// the line that got through after them.
std::string lost_report(unsigned long count) {
    return datagram(LOG_WARNING, "journal lines lost: " + std::to_string(count) +
                                     " (the system log did not take them at once)");
}

using Datagrams = std::vector<std::string>;

// A send that blocks would hold the child until this alarm ends it.
constexpr unsigned int kChildLimitSeconds = 30;
// More lines than any queue of a datagram socket holds by default.
constexpr int kLinesToFillTheQueue = 100000;

// Receiver and journal live in one child process, so nothing reads the queue until the child calls
// take_all itself. The results are printed and compared in the parent, which can also tell a child
// ended by the alarm from one that finished.
TEST(JournalSocketTest, DropsAndCountsWhileTheLoggerDoesNotReadThenReportsOnce) {
    test::ScopedTempDir dir;
    const std::string path = dir / "log";
    test::DatagramReceiver logger(path);
    ASSERT_TRUE(logger.bound());
    const test::ChildOutcome outcome = test::run_in_child([&] {
        alarm(kChildLimitSeconds);
        JournalSocket journal(path.c_str());
        int taken = 0;
        // The loop stops at the first line refused, and that line is already lost. With the two
        // sends that follow, the count comes to 3.
        while (taken < kLinesToFillTheQueue &&
               journal.send_line(LOG_NOTICE, "queued", kStamp, kPid))
            ++taken;
        journal.send_line(LOG_NOTICE, "dropped too", kStamp, kPid);
        journal.send_line(LOG_NOTICE, "dropped as well", kStamp, kPid);
        printf("lost %lu\n", journal.lost_lines());
        const Datagrams queued = logger.take_all();
        // How many lines fit depends on the host, so only a verdict is printed. The check for
        // taken > 0 matters: with nothing taken, two empty lists would compare equal.
        printf("queued: %s\n",
               taken > 0 && queued == Datagrams(taken, datagram(LOG_NOTICE, "queued"))
                   ? "every line taken"
                   : "other");
        // The queue has room again, so this call sends two datagrams, first the report of the 3
        // lost lines and then its own line. The next call sends only its own.
        printf("sent: %d\n", journal.send_line(LOG_NOTICE, "through again", kStamp, kPid));
        printf("sent: %d\n", journal.send_line(LOG_ERR, "and the next", kStamp, kPid));
        for (const std::string& line : logger.take_all()) {
            printf("%s\n", line.c_str());
        }
        // Once the report has gone out the count starts again from 0, so the same loss is not
        // reported twice.
        printf("lost %lu\n", journal.lost_lines());
    });
    EXPECT_TRUE(outcome.exited_with(test::kReturned)) << "a send blocked: " << outcome.output;
    EXPECT_EQ(outcome.output, "lost 3\nqueued: every line taken\nsent: 1\nsent: 1\n" +
                                  lost_report(3) + "\n" + datagram(LOG_NOTICE, "through again") +
                                  "\n" + datagram(LOG_ERR, "and the next") + "\nlost 0\n");
}

TEST(JournalSocketTest, ConnectsAnewAfterTheLoggerRestarts) {
    test::ScopedTempDir dir;
    const std::string path = dir / "log";
    auto logger = std::make_unique<test::DatagramReceiver>(path);
    JournalSocket journal(path.c_str());
    EXPECT_TRUE(journal.send_line(LOG_NOTICE, "before", kStamp, kPid));
    EXPECT_EQ(logger->take_all(), Datagrams{datagram(LOG_NOTICE, "before")});

    // The logger ends and a new one binds the same path.
    logger.reset();
    // Closing a Unix socket does not remove its name from the file system, and a bind to a name
    // that still exists fails.
    unlink(path.c_str());
    logger = std::make_unique<test::DatagramReceiver>(path);
    ASSERT_TRUE(logger->bound());
    // The line in hand when the old logger is found gone goes to the new one.
    EXPECT_TRUE(journal.send_line(LOG_NOTICE, "sent after the restart", kStamp, kPid));
    // A second line shows that the new connection is kept in use.
    EXPECT_TRUE(journal.send_line(LOG_NOTICE, "after", kStamp, kPid));
    EXPECT_EQ(logger->take_all(), (Datagrams{datagram(LOG_NOTICE, "sent after the restart"),
                                             datagram(LOG_NOTICE, "after")}));
    // The line that met the dead connection was sent again, so it must not count as lost.
    EXPECT_EQ(journal.lost_lines(), 0u);
}

// A logger that reads, behind a queue of a single datagram: the lines of a
// burst wait a little for room instead of being dropped. The queue's length
// is a setting of the network namespace, so the test takes one of its own.
constexpr int kBurstLines = 20;

// Reads datagrams as a logger does, woken by each one, until the burst has
// come or a second passed without one; exits with their number.
[[noreturn]] void read_burst(test::DatagramReceiver& logger) {
    // One wake-up may yield several datagrams, so the loop counts what take_all returns and not
    // its own rounds. A timeout (0) or an error (-1) from poll also ends it.
    int got = 0;
    pollfd readable = {logger.fd(), POLLIN, 0};
    while (got < kBurstLines && poll(&readable, 1, 1000) == 1)
        got += static_cast<int>(logger.take_all().size());
    // _exit leaves out the exit handlers and the flushing of stdio buffers copied from the parent.
    // An exit status holds 8 bits, so the count fits as long as the burst stays below 256.
    _exit(got);
}

TEST(JournalSocketTest, ABurstIntoAReadingLoggerWithAOneLineQueueLosesNone) {
    test::ScopedTempDir dir;
    const std::string path = dir / "log";
    const test::ChildOutcome outcome = test::run_in_child([&] {
        alarm(kChildLimitSeconds);
        if (unshare(CLONE_NEWNET) != 0) {
            printf("no network namespace of its own\n");
            return;
        }
        // This has to come after unshare, or it would change the host's setting, and before the
        // receiver exists, as a socket takes over the limit when it is created. The kernel refuses
        // a datagram only when the queue is longer than the limit, so 0 leaves room for one.
        test::write_file("/proc/sys/net/unix/max_dgram_qlen", "0\n");
        test::DatagramReceiver logger(path);
        const pid_t reader = fork();
        if (reader == 0)
            read_burst(logger);
        // The reader has its own copy of the descriptor. With the parent's closed, the socket
        // lives only as long as the reader does.
        logger.close_socket();
        JournalSocket journal(path.c_str());
        int sent = 0;
        for (int i = 0; i < kBurstLines; ++i)
            sent += journal.send_line(LOG_NOTICE, "burst", kStamp, kPid) ? 1 : 0;
        // wait_status waits for the reader to end, so its count is final. Sent, lost and read must
        // agree: 20, 0 and 20.
        printf("sent %d, lost %lu, read %d\n", sent, journal.lost_lines(),
               WEXITSTATUS(test::wait_status(reader)));
    });
    // The child cannot skip a test on the parent's behalf, so it prints this line, which must
    // match the one above word for word.
    if (outcome.output == "no network namespace of its own\n")
        GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EQ(outcome.output, "sent 20, lost 0, read 20\n");
}

// Nothing is bound to the path at first, so both sends fail and are counted. Their texts are not
// kept: once a logger is there, it gets the count of 2 and then the third line.
TEST(JournalSocketTest, LinesBeforeAnyLoggerAreCountedAndReported) {
    test::ScopedTempDir dir;
    const std::string path = dir / "log";
    JournalSocket journal(path.c_str());
    EXPECT_FALSE(journal.send_line(LOG_NOTICE, "one", kStamp, kPid));
    EXPECT_FALSE(journal.send_line(LOG_NOTICE, "two", kStamp, kPid));
    EXPECT_EQ(journal.lost_lines(), 2u);
    test::DatagramReceiver logger(path);
    ASSERT_TRUE(logger.bound());
    EXPECT_TRUE(journal.send_line(LOG_NOTICE, "three", kStamp, kPid));
    EXPECT_EQ(logger.take_all(), (Datagrams{lost_report(2), datagram(LOG_NOTICE, "three")}));
}

TEST(JournalSocketTest, OpensOneCloseOnExecNonBlockingSocketAtTheFirstLine) {
    test::ScopedTempDir dir;
    const std::string path = dir / "log";
    test::DatagramReceiver logger(path);
    // Taken after the receiver is bound, so that its descriptor is not mistaken for the journal's.
    const std::set<int> before = test::open_descriptors();
    JournalSocket journal(path.c_str());
    EXPECT_EQ(test::open_descriptors(), before) << "opened before the first line";
    ASSERT_TRUE(journal.send_line(LOG_NOTICE, "first", kStamp, kPid));
    std::vector<int> added;
    for (int fd : test::open_descriptors()) {
        if (before.count(fd) == 0) {
            added.push_back(fd);
        }
    }
    ASSERT_EQ(added.size(), 1u);
    // Close-on-exec keeps the socket out of programs started later; non-blocking mode is what lets
    // a send fail instead of waiting on a full queue.
    EXPECT_NE(fcntl(added[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(added[0], F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace watchdog
