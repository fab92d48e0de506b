// Database reachability checks: the probe against real loopback sockets, the
// peer list from a real shell command, and the quarantine failure counts.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db_check.h"
#include "fake_launcher_effects.h"
#include "test_support.h"
#include "varomgrmon.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The lowest descriptor number free right now; a probe that leaks its socket
// moves it up.
int lowest_free_fd() {
    // open() hands out the lowest unused number, and closing it at once leaves that number free
    // again. Two calls around a piece of code therefore give equal results when the code has
    // closed whatever it took at or below that number.
    const int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

// A loopback listener that never accepts. Saturated, its backlog of 0 holds
// one connection already, so further attempts stay pending: their handshakes
// go unanswered.
class LoopbackListener {
  public:
    // The port is not known until bind() has run, so the filler connection has to come last: it
    // needs a listening socket and the real port number.
    explicit LoopbackListener(bool saturated) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        // Nothing accepts here, yet a plain listener still answers: the kernel completes
        // handshakes by itself while the backlog of 16 has room, so a probe sees a successful
        // connection.
        listen(fd_, saturated ? 0 : 16);
        // Binding port 0 lets the kernel choose a free port, and this call reads the choice back
        // into `address`, overwriting the 0 put there before.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (saturated) {
            filler_ = socket(AF_INET, SOCK_STREAM, 0);
            address = loopback(port_);
            // This socket is blocking, so the call returns once the handshake is done. The queue
            // is thus full before the constructor ends and before a test starts its own probe.
            connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
    }
    ~LoopbackListener() {
        // Without saturation no filler is opened and the field keeps its initial -1, which is the
        // mark tested here.
        if (filler_ >= 0)
            close(filler_);
        close(fd_);
    }
    unsigned int port() const { return port_; }

  private:
    static sockaddr_in loopback(unsigned int port) {
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        // htons() takes 16 bits. The values passed in are 0 or a port read back from the kernel,
        // so nothing is cut off here, unlike the oversized ports the tests hand to the probe.
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    int fd_ = -1;
    int filler_ = -1;
    unsigned int port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on.
unsigned int closed_port() {
    // The listener is destroyed on return, after the port number has been copied out. The kernel
    // had just found that port free, so a connection to it is refused unless another program takes
    // it in the meantime.
    LoopbackListener listener(false);
    return listener.port();
}

// The flag is a global shared by the tests of this program, and several of them set it. Clearing
// it on both sides keeps a request made in one test from ending the probes of the next.
class ShutdownFlagTest : public ::testing::Test {
  protected:
    void SetUp() override { g_bShutdown_now = 0; }
    void TearDown() override { g_bShutdown_now = 0; }
};

TEST(ProbeDestination, UsesTheLowPortBitsAndTheUnresolvedAddress) {
    struct {
        const char* name;
        const char* address;
        unsigned int port;
        const char* expected_address;
        uint16_t expected_port;
    } cases[] = {
        {"dotted address", "10.0.0.5", 5432, "10.0.0.5", 5432},
        {"port above 65535", "10.0.0.5", 65536 + 5432, "10.0.0.5", 5432},
        {"largest port value", "10.0.0.5", 0xFFFFFFFFu, "10.0.0.5", 65535},
        {"empty address", "", 5432, "255.255.255.255", 5432},
        {"host name is not looked up", "localhost", 5432, "255.255.255.255", 5432},
        {"shortened form", "10", 0, "0.0.0.10", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sockaddr_in destination = watchdog::probe_destination(c.address, c.port);
        EXPECT_EQ(destination.sin_family, AF_INET);
        // The structure holds the port in network byte order, so it is converted back before it is
        // compared with the plain number in the table.
        EXPECT_EQ(ntohs(destination.sin_port), c.expected_port);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &destination.sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, c.expected_address);
    }
}

TEST_F(ShutdownFlagTest, ConnectDbAgainstLoopbackClosesItsSocketOnEveryPath) {
    LoopbackListener listener(false);
    // Taken while `listener` is still open, so the kernel cannot hand out the listener's own port
    // as the one that is to be refused.
    const unsigned int refused_port = closed_port();
    struct {
        const char* name;
        const char* address;
        unsigned int port;
        int expected;
        const char* message_pattern;
    } cases[] = {
        {"listening", "127.0.0.1", listener.port(), 0, ""},
        {"port above 65535", "127.0.0.1", 65536 + listener.port(), 0, ""},
        {"refused", "127.0.0.1", refused_port, -1,
         "Error (connecting|in connection\\(\\)) 111 - Connection refused\n"},
        // The empty text becomes the broadcast address, which TCP refuses at
        // once; which errno it gives depends on the machine's routes.
        {"empty address", "", 5432, -1, "Error connecting [0-9]+ - [^\n]+\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing comes before the first descriptor count because the capture holds a descriptor
        // itself. Started between the two counts, it would shift the lowest free number and look
        // like a leak.
        CaptureStderr();
        const int free_before = lowest_free_fd();
        const int result = connect_db(c.address, c.port);
        const int free_after = lowest_free_fd();
        const std::string message = GetCapturedStderr();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(free_after, free_before);
        // The whole text must match, so an extra line fails as well. The empty pattern of the
        // successful cases demands that nothing was printed.
        EXPECT_TRUE(test::matches_whole(message, c.message_pattern)) << message;
    }
}

TEST_F(ShutdownFlagTest, NoSocketGivesOneAndAMessage) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The capture needs descriptors of its own, so it starts while they can still be opened.
    CaptureStderr();
    rlimit no_more = saved;
    // The soft limit is one above the highest number that may be opened. Set to the lowest free
    // number, it leaves just numbers already in use: with 0 to 6 taken, a limit of 7 makes the
    // next socket() fail with error 24.
    no_more.rlim_cur = lowest_free_fd();
    setrlimit(RLIMIT_NOFILE, &no_more);
    const int result = connect_db("127.0.0.1", 5432);
    // Restored before the checks, since reading the captured text back opens a file.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(GetCapturedStderr(), "Error creating socket (24 Too many open files)\n");
}

// With the flag set before the call, a connection that cannot complete must end as interrupted
// instead of waiting out its time. The result differs from the -1 of a failure, and neither a
// message nor an open socket may remain.
TEST_F(ShutdownFlagTest, PendingConnectionWithShutdownRequestedHasNoVerdict) {
    LoopbackListener listener(true);
    g_bShutdown_now = 1;
    CaptureStderr();
    const int free_before = lowest_free_fd();
    EXPECT_EQ(connect_db("127.0.0.1", listener.port()), watchdog::kProbeInterrupted);
    EXPECT_EQ(lowest_free_fd(), free_before);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Changed in a signal handler and read by the test body, hence atomic.
std::atomic<int> other_signals{0};
void request_shutdown(int) {
    g_bShutdown_now = 1;
}

// Installs a handler without restart semantics, as a wait must see EINTR.
struct sigaction install(int signo, void (*handler)(int)) {
    struct sigaction action, previous;
    // Zeroing the structure also clears sa_flags, so SA_RESTART is off. The later sigemptyset()
    // means that no further signals are blocked while the handler runs.
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, &previous);
    // The caller keeps the old action and puts it back at the end of the test.
    return previous;
}

// The handler of SIGUSR1 acknowledges each signal on this pipe.
int signal_acks[2] = {-1, -1};
void count_and_acknowledge(int) {
    // The signal interrupts a wait whose caller goes on to examine errno for EINTR. The write()
    // below may change errno, so the value is put back before the handler returns.
    const int saved_errno = errno;
    ++other_signals;
    const char ack = 'a';
    // write() may be called from a signal handler, which is not true of buffered output such as
    // printf().
    if (write(signal_acks[1], &ack, 1) != 1) {
        // the sender then waits out its bound and the count shows it
    }
    errno = saved_errno;
}

// Whether the process is asleep. While the test probes, the probe's poll is
// the only place where it sleeps.
bool sleeping(const std::string& stat_path) {
    const std::string stat = test::read_file(stat_path);
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.compare(name_end, 3, ") S") == 0;
}

// A separate process that signals this one, each time only once this one
// sleeps in the probe's wait: three SIGUSR1, each after the one before was
// handled (pending signals of one kind merge into one), then SIGUSR2 every
// 30 ms until it is killed. SIGUSR2 is repeated so that a request landing
// between the wait's look at the flag and its poll cannot leave the probe
// waiting. A process, not a thread, so that the test behaves the same under
// a user-mode emulator.
pid_t start_signal_sender() {
    const pid_t target = getpid();
    const std::string stat_path = "/proc/" + std::to_string(target) + "/stat";
    const pid_t sender = fork();
    if (sender == 0) {
        close(signal_acks[1]);
        const int kAckLimitMs = 10000;
        const timespec pause{0, 30 * 1000 * 1000};
        const auto in_the_wait = [&stat_path] { return sleeping(stat_path); };
        for (int i = 0; i < 3; ++i) {
            if (!test::poll_until(in_the_wait))
                _exit(1);
            kill(target, SIGUSR1);
            pollfd ack{signal_acks[0], POLLIN, 0};
            char byte;
            if (poll(&ack, 1, kAckLimitMs) != 1 || read(signal_acks[0], &byte, 1) != 1)
                _exit(1);
        }
        if (!test::poll_until(in_the_wait))
            _exit(1);
        for (;;) {
            kill(target, SIGUSR2);
            nanosleep(&pause, nullptr);
        }
    }
    return sender;
}

// The real wait on a connection that stays pending: signals arrive while it
// sleeps in its poll. The other signals leave it waiting; the shutdown request
// ends it, with no verdict and no message.
TEST_F(ShutdownFlagTest, OtherSignalsDoNotEndTheWaitAShutdownRequestDoes) {
    LoopbackListener listener(true);
    other_signals = 0;
    ASSERT_EQ(pipe2(signal_acks, O_CLOEXEC), 0);
    const struct sigaction old_usr1 = install(SIGUSR1, count_and_acknowledge);
    const struct sigaction old_usr2 = install(SIGUSR2, request_shutdown);
    CaptureStderr();
    const pid_t sender = start_signal_sender();
    ASSERT_GT(sender, 0);
    const int result = connect_db("127.0.0.1", listener.port());
    // What had arrived when the wait ended.
    const int signals_when_ended = other_signals;
    const bool shutdown_when_ended = g_bShutdown_now != 0;
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    const std::string message = GetCapturedStderr();
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    close(signal_acks[0]);
    close(signal_acks[1]);
    EXPECT_EQ(result, watchdog::kProbeInterrupted);
    EXPECT_EQ(signals_when_ended, 3);
    EXPECT_TRUE(shutdown_when_ended);
    EXPECT_EQ(message, "");
}

// The database that never answers the handshake (see ThreeDatabases).
constexpr const char* kSilentDatabase = "127.0.0.3";

// The kernel's table of TCP sockets, opened once for the whole program, so
// that a test which narrows the descriptor limit still reads it (and counts
// it among the descriptors in use).
int tcp_table() {
    static const int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    return fd;
}

// The remote IPv4 address of every TCP socket, by inode, as the kernel's
// table lists them (a connection still in its handshake already shows its
// destination there).
std::map<ino_t, in_addr_t> remote_addresses() {
    std::string table;
    std::vector<char> chunk(64 * 1024);
    ssize_t got = 0;
    while ((got = pread(tcp_table(), chunk.data(), chunk.size(),
                        static_cast<off_t>(table.size()))) > 0)
        table.append(chunk.data(), static_cast<size_t>(got));
    std::map<ino_t, in_addr_t> remotes;
    for (std::size_t at = table.find('\n'); at != std::string::npos;
         at = table.find('\n', at + 1)) {
        unsigned long remote = 0;
        unsigned long inode = 0;
        if (sscanf(table.c_str() + at + 1,
                   " %*d: %*x:%*x %lx:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &remote,
                   &inode) == 2)
            remotes[static_cast<ino_t>(inode)] = static_cast<in_addr_t>(remote);
    }
    return remotes;
}

// What the fakes of the shared wait have in common. Each poll first looks at
// the real sockets and, where a handshake may still be under way, waits for
// the sockets' own readiness: a socket to a database that answers or refuses
// is waited for until it is ready (a loopback handshake on a busy machine
// can finish a little after the connect), within a generous bound, and only
// then may the fake's clock move on. A socket to the silent database is not
// waited for, as it will never be ready. Past kPollLimit polls the test
// fails and a shutdown request ends the wait, so that a wait which would
// never end shows as a failure, not as a hang.
class FakeProbeWait : public watchdog::ProbeWaitEffects {
  public:
    static constexpr std::chrono::seconds kHandshakeLimit{5};
    static constexpr int kPollLimit = 1000;

    int polls = 0;
    // The clock value at each sign of life, kept so that a test can measure the gaps between them.
    std::vector<long long> keep_alives;

    FakeProbeWait() { tcp_table(); }

    bool shutdown_requested() override { return g_bShutdown_now != 0; }
    void keep_alive() override { keep_alives.push_back(monotonic_ms()); }

  protected:
    // Counts the poll. Past the limit it fails the test, requests a shutdown
    // (the wait ends at its next look at the flag) and gives true.
    bool past_poll_limit() {
        if (++polls <= kPollLimit)
            return false;
        if (polls == kPollLimit + 1)
            ADD_FAILURE() << "the wait went on past " << kPollLimit << " polls";
        g_bShutdown_now = 1;
        return true;
    }

    // poll()'s result for the real sockets, once every socket that will be
    // answered or refused is ready.
    int look_at_sockets(pollfd* sockets, nfds_t count) {
        std::vector<pollfd> awaited;
        for (nfds_t i = 0; i < count; ++i) {
            if (!goes_unanswered(sockets[i].fd))
                awaited.push_back(sockets[i]);
        }
        using std::chrono::steady_clock;
        const steady_clock::time_point deadline =
            steady_clock::now() + test::paced(kHandshakeLimit);
        while (!awaited.empty()) {
            const long long left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - steady_clock::now())
                                          .count();
            if (left_ms <= 0 || poll(awaited.data(), awaited.size(), static_cast<int>(left_ms)) < 0)
                break;
            awaited.erase(std::remove_if(awaited.begin(), awaited.end(),
                                         [](const pollfd& socket) { return socket.revents != 0; }),
                          awaited.end());
        }
        return poll(sockets, count, 0);
    }

  private:
    // Whether the socket's connection goes to the silent database. A
    // socket's inode number stays its own while it is open, where its
    // descriptor number passes on to the next probe's socket.
    bool goes_unanswered(int fd) {
        struct stat socket_status;
        if (fstat(fd, &socket_status) != 0)
            return true;
        auto known = remotes_.find(socket_status.st_ino);
        if (known == remotes_.end()) {
            remotes_ = remote_addresses();
            known = remotes_.find(socket_status.st_ino);
        }
        return known != remotes_.end() && known->second == inet_addr(kSilentDatabase);
    }

    std::map<ino_t, in_addr_t> remotes_;
};

// The shared wait on a clock of its own: a poll that finds no socket ready
// moves the clock on by its whole timeout. Signals and a shutdown request
// arrive at given times.
class SteppedProbeWait : public FakeProbeWait {
  public:
    long long now = 0;
    long long shutdown_at = -1;
    std::vector<long long> signals_at;  // a poll that reaches one returns EINTR there

    int poll_sockets(pollfd* sockets, nfds_t count, int timeout_ms) override {
        if (past_poll_limit())
            return 0;
        const int ready = look_at_sockets(sockets, count);
        if (ready != 0)
            return ready;
        std::vector<long long> arriving = signals_at;
        if (shutdown_at >= 0)
            arriving.push_back(shutdown_at);
        std::sort(arriving.begin(), arriving.end());
        for (const long long at : arriving) {
            if (at > now && at <= now + timeout_ms) {
                now = at;
                if (at == shutdown_at)
                    g_bShutdown_now = 1;  // its handler ran
                errno = EINTR;
                return -1;
            }
        }
        now += timeout_ms;
        return 0;
    }
    long long monotonic_ms() override { return now; }
};

// The shared wait on a clock that stands still: of the polls that find no
// socket ready, the ones given (counted from 1) are cut short by a signal and
// the others run out whole.
class StandingClockProbeWait : public FakeProbeWait {
  public:
    std::set<int> signals_on_quiet_polls;
    int quiet_polls = 0;
    std::vector<int> ran_out;  // the timeout of each poll that ran out whole

    int poll_sockets(pollfd* sockets, nfds_t count, int timeout_ms) override {
        if (past_poll_limit())
            return 0;
        const int ready = look_at_sockets(sockets, count);
        if (ready != 0)
            return ready;
        if (signals_on_quiet_polls.count(++quiet_polls) != 0) {
            errno = EINTR;
            return -1;
        }
        ran_out.push_back(timeout_ms);
        return 0;
    }
    long long monotonic_ms() override { return 5000; }
};

// Three databases on one port, told apart by their loopback address: one
// answers, one is saturated and never answers the handshake, and on the third
// address nothing listens, so its connection is refused.
class ThreeDatabases {
  public:
    static constexpr const char* kAnswers = "127.0.0.2";
    static constexpr const char* kSilent = kSilentDatabase;
    static constexpr const char* kRefuses = "127.0.0.4";

    // The first listener takes whatever port the kernel gives, and the second then binds the same
    // number on another loopback address. That order lets a single port serve the whole list, as a
    // shared probe takes one port for all addresses.
    ThreeDatabases() {
        answering_ = listen_on(kAnswers, 0, 16);
        port_ = bound_port(answering_);
        silent_ = listen_on(kSilent, port_, 0);
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in silent = watchdog::probe_destination(kSilent, port_);
        // Takes up the one place in the backlog of 0, so that later handshakes with this address
        // stay unanswered.
        connect(filler_, reinterpret_cast<const sockaddr*>(&silent), sizeof silent);
    }
    ~ThreeDatabases() {
        close(filler_);
        close(silent_);
        close(answering_);
    }
    unsigned int port() const { return port_; }
    // The port was chosen for the first address and may be in use on the second, in which case the
    // bind fails. Tests assert this before probing, since the expected results would otherwise be
    // meaningless.
    bool ready() const { return answering_ >= 0 && silent_ >= 0 && port_ != 0; }

  private:
    static int listen_on(const char* address, unsigned int port, int backlog) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in where = watchdog::probe_destination(address, port);
        // A failed bind() skips listen(). The descriptor is closed on both failures, so the caller
        // receives either a listening socket or -1 with nothing left open.
        if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
            listen(fd, backlog) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static unsigned int bound_port(int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // The descriptor is tested first, so a failed listener gives port 0 without a further
        // system call; ready() treats 0 as failure.
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 0;
        return ntohs(address.sin_port);
    }
    int answering_ = -1;
    int silent_ = -1;
    int filler_ = -1;
    unsigned int port_ = 0;
};

// These are regular expressions, hence the escaped parentheses. Either wording of the refusal is
// accepted.
const std::string kRefusedPattern =
    "Error (connecting|in connection\\(\\)) 111 - Connection refused\n";
const std::string kTimeoutPattern = "Timeout in select\\(\\) - Cancelling!\n";

// What probing one of the three gives, alone or side by side.
int expected_result(const std::string& address) {
    // A silent and a refusing database both give -1; they are told apart by the message alone.
    if (address == ThreeDatabases::kAnswers)
        return 0;
    return -1;
}
std::string expected_message(const std::string& address) {
    if (address == ThreeDatabases::kAnswers)
        return "";
    return address == ThreeDatabases::kSilent ? kTimeoutPattern : kRefusedPattern;
}

// A descriptor limit under which exactly `wanted` descriptors can still be
// opened, counting the free numbers between those in use.
rlim_t limit_leaving_free(int wanted) {
    // With 0, 1, 2 and 5 open and three wanted, the free numbers are 3, 4 and 6. The loop stops at
    // 6 and the result is 7, since a limit admits numbers below it.
    const std::set<int> open = test::open_descriptors();
    int fd = 0;
    for (int free_found = 0;; ++fd) {
        if (open.count(fd) == 0 && ++free_found == wanted)
            break;
    }
    return static_cast<rlim_t>(fd + 1);
}

class SharedProbeWait : public ShutdownFlagTest {
  protected:
    // Probes the list on the three databases' port; the messages written.
    std::vector<int> probe(const std::vector<std::string>& list, std::string& messages) {
        return probe(list, messages, wait_);
    }
    std::vector<int> probe(const std::vector<std::string>& list, std::string& messages,
                           watchdog::ProbeWaitEffects& effects) {
        CaptureStderr();
        const std::vector<int> results = watchdog::probe_all(list, dbs_.port(), effects);
        messages = GetCapturedStderr();
        return results;
    }
    ThreeDatabases dbs_;
    SteppedProbeWait wait_;
};

// Expected results and messages are put together from what a single probe of each address gives.
// The shared probe must therefore match separate ones in list order, whatever order the sockets
// finish in, while the time is shared: ten silent databases take 10000 and not 100000.
TEST_F(SharedProbeWait, EachResultAndMessageAsAloneInListOrderWithinOneBound) {
    ASSERT_TRUE(dbs_.ready());
    const char* A = ThreeDatabases::kAnswers;
    const char* S = ThreeDatabases::kSilent;
    const char* R = ThreeDatabases::kRefuses;
    struct {
        const char* name;
        std::vector<std::string> list;
        long long wait_ms;  // on the wait's own clock
    } const cases[] = {
        {"one answering", {A}, 0},
        {"one refusing", {R}, 0},
        {"one silent: the whole bound", {S}, 10000},
        {"ten silent: still one bound", std::vector<std::string>(10, S), 10000},
        {"a mix: silent ones between the others", {S, A, R, S, A, S, R}, 10000},
        {"answering and refusing only: no wait", {R, A, A, R}, 0},
        {"nothing listed", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object sets the clock back to 0 and drops the recorded signs of life, so the
        // times of a case start from zero.
        wait_ = SteppedProbeWait();
        const int free_before = lowest_free_fd();
        std::string messages;
        const std::vector<int> results = probe(c.list, messages);
        std::vector<int> expected;
        std::string pattern;
        for (const std::string& address : c.list) {
            expected.push_back(expected_result(address));
            pattern += expected_message(address);
        }
        EXPECT_EQ(results, expected);
        EXPECT_TRUE(test::matches_whole(messages, pattern)) << messages;
        EXPECT_EQ(wait_.now, c.wait_ms);
        EXPECT_EQ(lowest_free_fd(), free_before);
        // The service manager hears from the wait at least once a second.
        long long last = 0;
        for (const long long ping : wait_.keep_alives) {
            EXPECT_LE(ping - last, 1000);
            last = ping;
        }
        // The stretch after the last sign of life counts too. If there was none at all, `last` is
        // still 0 and the whole wait must fit into one second.
        EXPECT_LE(wait_.now - last, 1000);
    }
}

TEST_F(SharedProbeWait, SignalsNeitherEndNorLengthenTheWaitAShutdownEndsIt) {
    ASSERT_TRUE(dbs_.ready());
    const char* A = ThreeDatabases::kAnswers;
    const char* S = ThreeDatabases::kSilent;
    const char* R = ThreeDatabases::kRefuses;
    const int interrupted = watchdog::kProbeInterrupted;
    std::vector<long long> storm;
    // The times run from 50 to 19950, twice the length of the bound. A wait that began its full
    // time anew after each signal would go on past 10000 and fail the check of the clock.
    for (long long at = 50; at < 20000; at += 100)
        storm.push_back(at);
    struct {
        const char* name;
        std::vector<long long> signals_at;
        long long shutdown_at;
        std::vector<int> expected;
        std::string messages;
        long long wait_ms;
    } const cases[] = {
        {"three other signals",
         {500, 4200, 9999},
         -1,
         {-1, 0, -1, -1},
         kTimeoutPattern + kRefusedPattern + kTimeoutPattern,
         10000},
        {"a storm of other signals",
         storm,
         -1,
         {-1, 0, -1, -1},
         kTimeoutPattern + kRefusedPattern + kTimeoutPattern,
         10000},
        {"a shutdown request: the pending ones without a verdict",
         {},
         3000,
         {interrupted, 0, -1, interrupted},
         kRefusedPattern,
         3000},
        {"other signals, then a shutdown request",
         {700, 1500},
         2000,
         {interrupted, 0, -1, interrupted},
         kRefusedPattern,
         2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with a shutdown request leaves the flag set, which would end the waits of the
        // following case at once.
        g_bShutdown_now = 0;
        wait_ = SteppedProbeWait();
        wait_.signals_at = c.signals_at;
        wait_.shutdown_at = c.shutdown_at;
        std::string messages;
        // One list for all cases, with silent databases first and last. On a shutdown the two in
        // the middle keep their verdicts, 0 and -1, and just the pending ones become interrupted,
        // so the refusal is the sole message left.
        EXPECT_EQ(probe({S, A, R, S}, messages), c.expected);
        EXPECT_TRUE(test::matches_whole(messages, c.messages)) << messages;
        EXPECT_EQ(wait_.now, c.wait_ms);
    }
}

// On a clock that stands still the wait still ends at its bound: after the
// slices that ran out whole add up to it. A slice that a signal cut short
// does not count, however many there are.
TEST_F(SharedProbeWait, AClockThatStandsStillEndsTheWaitAfterTenWholeSlices) {
    ASSERT_TRUE(dbs_.ready());
    const char* A = ThreeDatabases::kAnswers;
    const char* S = ThreeDatabases::kSilent;
    const char* R = ThreeDatabases::kRefuses;
    std::set<int> first_thirty;
    for (int quiet_poll = 1; quiet_poll <= 30; ++quiet_poll)
        first_thirty.insert(quiet_poll);
    struct {
        const char* name;
        std::set<int> signals_on_quiet_polls;
    } const cases[] = {
        {"no signal", {}},
        {"signals on some slices", {1, 4, 5, 11}},
        {"a signal on each of the first thirty slices", first_thirty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_bShutdown_now = 0;
        StandingClockProbeWait wait;
        wait.signals_on_quiet_polls = c.signals_on_quiet_polls;
        const int free_before = lowest_free_fd();
        std::string messages;
        EXPECT_EQ(probe({S, A, R}, messages, wait), (std::vector<int>{-1, 0, -1}));
        EXPECT_TRUE(test::matches_whole(messages, kTimeoutPattern + kRefusedPattern)) << messages;
        EXPECT_EQ(wait.ran_out, std::vector<int>(10, 1000));
        EXPECT_EQ(wait.quiet_polls, 10 + static_cast<int>(c.signals_on_quiet_polls.size()));
        EXPECT_EQ(lowest_free_fd(), free_before);
    }
}

TEST_F(SharedProbeWait, AListLongerThanTheFreeDescriptorsIsProbedInBatches) {
    ASSERT_TRUE(dbs_.ready());
    const char* A = ThreeDatabases::kAnswers;
    const char* S = ThreeDatabases::kSilent;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct {
        const char* name;
        int free_descriptors;
        std::vector<std::string> list;
        std::vector<int> expected;
        long long wait_ms;  // one bound for each batch
    } const cases[] = {
        {"room for all: one batch", 16, {S, A, S, S, A, S, S}, {-1, 0, -1, -1, 0, -1, -1}, 10000},
        // Answered probes give their socket back at once; only the silent
        // ones hold one through the wait.
        {"room for three: batches of three pending",
         3,
         {S, A, S, S, A, S, S},
         {-1, 0, -1, -1, 0, -1, -1},
         30000},
        {"room for one", 1, {S, S}, {-1, -1}, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wait_ = SteppedProbeWait();
        std::string messages;
        // Started before the limit is narrowed, and therefore already counted as in use when the
        // free descriptors are worked out on the next lines.
        CaptureStderr();
        rlimit narrow = saved;
        narrow.rlim_cur = limit_leaving_free(c.free_descriptors);
        setrlimit(RLIMIT_NOFILE, &narrow);
        const std::vector<int> results = watchdog::probe_all(c.list, dbs_.port(), wait_);
        // The old limit returns before the captured text is read, which needs a descriptor, and
        // before a failing check could leave the program with the narrow one.
        setrlimit(RLIMIT_NOFILE, &saved);
        messages = GetCapturedStderr();
        EXPECT_EQ(results, c.expected);
        std::string pattern;
        for (const std::string& address : c.list)
            pattern += expected_message(address);
        EXPECT_TRUE(test::matches_whole(messages, pattern)) << messages;
        // With room for one descriptor, two silent databases are waited for one after the other:
        // 10000 twice makes 20000.
        EXPECT_EQ(wait_.now, c.wait_ms);
    }
}

// When not even one socket can be opened there is nothing pending to wait for that could free one.
// Each address must then get 1, the result for a missing socket, and not the -1 that would count
// as a failed database.
TEST_F(SharedProbeWait, NoSocketAtAllGivesOneForEachAsAlone) {
    ASSERT_TRUE(dbs_.ready());
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    CaptureStderr();
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
    setrlimit(RLIMIT_NOFILE, &none);
    const std::vector<int> results = watchdog::probe_all(
        {ThreeDatabases::kSilent, ThreeDatabases::kAnswers}, dbs_.port(), wait_);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(results, (std::vector<int>{1, 1}));
    EXPECT_EQ(GetCapturedStderr(),
              "Error creating socket (24 Too many open files)\n"
              "Error creating socket (24 Too many open files)\n");
}

TEST(PeerList, LinesAreTrimmedDeduplicatedAndFilteredByAddressConversion) {
    struct {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    } cases[] = {
        {"one address three ways", {"10.0.0.7\n", "10.0.0.7 \r\n", "10.0.0.7"}, {"10.0.0.7"}},
        {"empty line", {"\n", " \r \n", ""}, {}},
        {"what an IPv6 remote end leaves", {"fe80\n"}, {}},
        {"all ones is the conversion's failure value", {"255.255.255.255\n"}, {}},
        {"order of first mention",
         {"10.0.0.8\n", "10.0.0.7\n", "10.0.0.8\n"},
         {"10.0.0.8", "10.0.0.7"}},
        {"leading blank is kept and fails the conversion", {" 10.0.0.7\n"}, {}},
        {"text kept as printed", {"10.0.0.7\t\n", "10.0.0.07\n"}, {"10.0.0.7\t", "10.0.0.07"}},
        {"shortened form", {"10\n"}, {"10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> peers;
        for (const std::string& line : c.lines)
            watchdog::add_peer_line(peers, line.c_str());
        EXPECT_EQ(peers, c.expected);
    }
}

TEST(PeerList, ReadsTheCommandsOutputInPiecesOf510Characters) {
    // The old entry must be gone afterwards: the list is replaced and not added to.
    std::vector<std::string> peers = {"10.9.9.9"};
    // The first piece is the address and 502 blanks (510 characters); the
    // rest of the line arrives as a line of its own.
    watchdog::read_peer_list(peers,
                             "printf '10.0.0.7\\r\\n10.0.0.9%502s10.0.0.8\\nfe80\\n10.0.0.7\\n' ''",
                             watchdog::system_launcher());
    EXPECT_EQ(peers, (std::vector<std::string>{"10.0.0.7", "10.0.0.9", "10.0.0.8"}));
}

TEST(PeerList, CommandWithoutOutputGivesAnEmptyList) {
    std::vector<std::string> peers = {"10.9.9.9"};
    watchdog::read_peer_list(peers, "true", watchdog::system_launcher());
    EXPECT_TRUE(peers.empty());
}

TEST(PeerList, OutputIsCutAsFgetsWouldWhateverItsChunks) {
    // 8 characters of address and 502 blanks fill a piece of 510; the remaining 9, newline
    // included, form the second piece.
    const std::string long_line = "10.0.0.9" + std::string(502, ' ') + "10.0.0.8\n";
    struct {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> pieces;
    } const cases[] = {
        {"lines across chunks", {"10.0.", "0.7\n10", ".0.0.8"}, {"10.0.0.7\n", "10.0.0.8"}},
        {"a line of 511 characters comes in two pieces",
         {long_line},
         {"10.0.0.9" + std::string(502, ' '), "10.0.0.8\n"}},
        {"the same, a byte at a time", {}, {"10.0.0.9" + std::string(502, ' '), "10.0.0.8\n"}},
        {"a zero byte cuts the piece's text", {std::string("10.0.0.7\0x\n", 11)}, {"10.0.0.7"}},
        {"no output", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> chunks = c.chunks;
        // This case is recognised by its name, and its chunks are made here from the long line.
        // Renaming it without changing this test would feed the reader nothing.
        if (std::string(c.name).find("byte at a time") != std::string::npos) {
            for (const char byte : long_line)
                chunks.push_back(std::string(1, byte));
        }
        std::vector<std::string> pieces;
        watchdog::OutputPieces reader;
        const auto keep = [&pieces](const char* text) { pieces.emplace_back(text); };
        for (const std::string& chunk : chunks)
            reader.feed(chunk.data(), chunk.size(), keep);
        reader.finish(keep);
        EXPECT_EQ(pieces, c.pieces);
    }
}

TEST(PeerList, CommandPastItsBoundIsKilledWithItsGroupAndListsNothing) {
    const long bound = watchdog::kPeerListWaitLimitSeconds * watchdog::kStepsPerSecond;
    struct {
        const char* name;
        test::FakeChild command;
        long shutdown_at;
        std::vector<std::string> expected;
        bool killed;
    } const cases[] = {
        {"ends in time",
         {5, 0, 0, {{0, "10.0.0.7\n"}, {3, "10.0.0.8"}}},
         test::kNever,
         {"10.0.0.7", "10.0.0.8"},
         false},
        {"ends inside the bound, with one of its steps spent reading",
         {bound - 2, 0, 0, {{0, "10.0.0.7\n"}}},
         test::kNever,
         {"10.0.0.7"},
         false},
        {"still running at the bound",
         {test::kNever, 0, 0, {{0, "10.0.0.7\n"}}},
         test::kNever,
         {},
         true},
        {"cut short by a shutdown request",
         {test::kNever, 0, 0, {{0, "10.0.0.7\n"}}},
         20,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeLauncherEffects fake;
        fake.script = {c.command};
        fake.shutdown_at = c.shutdown_at;
        watchdog::Launcher launcher(fake);
        std::vector<std::string> peers = {"10.9.9.9"};
        watchdog::read_peer_list(peers, "the command", launcher);
        EXPECT_EQ(peers, c.expected);
        const bool killed =
            std::find(fake.events.begin(), fake.events.end(),
                      std::to_string(fake.now()) + " kill group 100") != fake.events.end();
        EXPECT_EQ(killed, c.killed);
        EXPECT_LE(fake.now(), bound);
    }
}

// One call of the check: which listed databases fail their probe, and what
// each probe returns otherwise.
struct CheckCall {
    std::vector<std::string> listed;
    std::vector<std::string> failing;
    bool expected;
    // The complete record after the call, so an entry that should have been dropped shows up as a
    // difference.
    std::map<std::string, int> counts_after;
    // The default lets the calls in which no database reaches three leave this field out.
    std::vector<std::string> reported = {};  // reached three in this call
};

int scripted_result(const CheckCall& call, const char* address, int reachable_result) {
    for (const std::string& failing : call.failing) {
        // A std::string compared with a C string, so the text decides and not the pointer.
        if (failing == address)
            return -1;
    }
    return reachable_result;
}

// The failure counts live in a global that outlasts a call, which is what lets failures add up
// from check to check. It is emptied around each test so that no count is carried into another.
class EuqCheckTest : public ShutdownFlagTest {
  protected:
    void SetUp() override {
        ShutdownFlagTest::SetUp();
        g_error_record.clear();
    }
    void TearDown() override {
        g_error_record.clear();
        ShutdownFlagTest::TearDown();
    }
};

// In the third case A stands at 2 and B at 1 before the call in which both fail. A reaches three
// and is reported, and B's 2 is wiped along with it, so the next failure puts both at 1.
TEST_F(EuqCheckTest, CountsConsecutiveFailuresAndResetsAllAtTheThird) {
    const std::vector<std::string> a = {"10.0.0.1"};
    const std::vector<std::string> ab = {"10.0.0.1", "10.0.0.2"};
    const std::vector<std::string> ba = {"10.0.0.2", "10.0.0.1"};
    const std::string A = "10.0.0.1", B = "10.0.0.2";
    // Two failures, a probe that does not fail, one more failure.
    const std::vector<CheckCall> broken_by_a_success = {
        {a, a, true, {{A, 1}}}, {a, a, true, {{A, 2}}}, {a, {}, true, {}}, {a, a, true, {{A, 1}}}};
    struct {
        const char* name;
        int reachable_result;
        std::vector<CheckCall> calls;
    } cases[] = {
        {"one database failing in calls 1 to 7",
         0,
         {{a, a, true, {{A, 1}}},
          {a, a, true, {{A, 2}}},
          {a, a, false, {}, a},
          {a, a, true, {{A, 1}}},
          {a, a, true, {{A, 2}}},
          {a, a, false, {}, a},
          {a, a, true, {{A, 1}}}}},
        {"failing, failing, reachable, failing", 0, broken_by_a_success},
        {"A failing 1 to 3, B failing 2 and 3, both failing 4",
         0,
         {{ab, {A}, true, {{A, 1}}},
          {ab, ab, true, {{A, 2}, {B, 1}}},
          {ab, ab, false, {}, {A}},
          {ab, ab, true, {{A, 1}, {B, 1}}}}},
        {"two databases reaching three together, named in list order",
         0,
         {{ba, ab, true, {{A, 1}, {B, 1}}},
          {ba, ab, true, {{A, 2}, {B, 2}}},
          {ba, ab, false, {}, ba}}},
        {"no socket counts as a probe that did not fail", 1, broken_by_a_success},
        {"a database no longer listed starts again",
         0,
         {{a, a, true, {{A, 1}}},
          {a, a, true, {{A, 2}}},
          {{}, {}, true, {}},
          {a, a, true, {{A, 1}}}}},
        {"nothing listed", 0, {{{}, {}, true, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied between cases but not between the calls of a case, which build on one another's
        // counts.
        g_error_record.clear();
        int call_number = 0;
        for (const CheckCall& call : c.calls) {
            SCOPED_TRACE("call " + std::to_string(++call_number));
            std::vector<std::string> probed;
            std::vector<std::string> reported;
            const bool result = watchdog::check_peers(
                call.listed,
                [&](const std::vector<std::string>& addresses) {
                    std::vector<int> results;
                    for (const std::string& address : addresses) {
                        // Records the addresses in the order they were asked for; the check below
                        // then shows that the list arrived complete and unchanged.
                        probed.push_back(address);
                        results.push_back(
                            scripted_result(call, address.c_str(), c.reachable_result));
                    }
                    return results;
                },
                &reported);
            EXPECT_EQ(result, call.expected);
            EXPECT_EQ(probed, call.listed);
            EXPECT_EQ(g_error_record, call.counts_after);
            EXPECT_EQ(reported, call.reported);
        }
    }
}

TEST_F(EuqCheckTest, ShutdownDuringTheCheckKeepsTheCountsOfTheLastCompleteCheck) {
    const std::vector<std::string> peers = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    g_error_record = {{"10.0.0.1", 2}, {"10.0.0.2", 2}};
    const std::map<std::string, int> before = g_error_record;
    std::vector<std::string> probed;
    const bool result = watchdog::check_peers(peers, [&](const std::vector<std::string>& list) {
        probed = list;
        g_bShutdown_now = 1;  // arrives during the shared wait
        return std::vector<int>{-1, watchdog::kProbeInterrupted, watchdog::kProbeInterrupted};
    });
    // True means that no database reached three, so an interrupted check raises no alarm.
    EXPECT_TRUE(result);
    EXPECT_EQ(probed, peers);
    EXPECT_EQ(g_error_record, before);
}

TEST_F(EuqCheckTest, ShutdownAlreadyRequestedProbesNothing) {
    g_error_record = {{"10.0.0.1", 2}};
    g_bShutdown_now = 1;
    int probes = 0;
    // The probe would report failure for the whole list, so a call that went through would show in
    // the result, in the count of probes and in the record.
    EXPECT_TRUE(watchdog::check_peers({"10.0.0.1"}, [&](const std::vector<std::string>& list) {
        ++probes;
        return std::vector<int>(list.size(), -1);
    }));
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(g_error_record, (std::map<std::string, int>{{"10.0.0.1", 2}}));
}

TEST_F(EuqCheckTest, APeerListOverrunIsNoEvidenceAboutAnyDatabase) {
    const std::string A = "10.0.0.1";
    const long bound = watchdog::kPeerListWaitLimitSeconds * watchdog::kStepsPerSecond;
    const std::string not_probed =
        "quarantine databases not probed: the peer-list command overran its bound, their counts "
        "kept";
    struct {
        const char* name;
        test::FakeChild command;
        bool expected;
        int probe_calls;
        std::map<std::string, int> counts_after;
        std::vector<std::string> lines;  // the check's own lines
    } const cases[] = {
        {"the command lists the database, which fails a third time",
         {1, 0, 0, {{0, A + "\n"}}},
         false,
         1,
         {},
         {}},
        {"the command overruns: counts kept, nothing probed, said in both outputs",
         {test::kNever, 0, 0, {{0, A + "\n"}}},
         true,
         0,
         {{A, 2}},
         {"debug varomgrmon: " + not_probed, "journal warning: " + not_probed}},
        {"the command cannot be started: no database listed, so the counts start again",
         {1, 0, 0, {}, true},
         true,
         1,
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_error_record = {{A, 2}};
        test::FakeLauncherEffects fake;
        fake.script = {c.command};
        watchdog::Launcher launcher(fake);
        int probe_calls = 0;
        watchdog::QuarantineCheck check;
        const bool result = watchdog::check_quarantine_dbs(
            check, launcher, [&](const std::vector<std::string>& peers) {
                ++probe_calls;
                return std::vector<int>(peers.size(), -1);
            });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(probe_calls, c.probe_calls);
        EXPECT_EQ(g_error_record, c.counts_after);
        EXPECT_LE(fake.now(), bound);
        std::vector<std::string> lines;
        for (const std::string& event : fake.events) {
            if (event.find("quarantine databases") != std::string::npos)
                lines.push_back(event.substr(event.find(' ') + 1));
        }
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
