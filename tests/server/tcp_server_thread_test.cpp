// The listening thread on real loopback sockets.
#include "server/tcp_server_thread.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/client_socket.h"
#include "tests/support/loopback.h"

#ifndef _WIN32
#include <unistd.h>

#include "platform/linux/tcp_socket.h"
#endif

namespace {

using namespace std::chrono_literals;

// A server that echoes what each client sends; it records every text line
// and each OnError with its real time.
class ScriptedServer final : public TcpServerThread {
public:
    explicit ScriptedServer(Clock& c) : TcpServerThread(c) {}
    // The server thread calls the overrides below and uses this class's members, so it has to end
    // before they are destroyed; the base destructor would run too late.
    ~ScriptedServer() override { Stop(); }

    // Raised on the server thread and read by the test without the mutex.
    std::atomic<int> connected{0};

    // Counts whole lines that are equal, including the "E " or "I " prefix that tells errors from
    // information.
    int Count(const std::string& line) {
        std::lock_guard<std::mutex> l(m);
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    // Returns a copy, so a test can walk through it while the server thread adds lines.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> l(m);
        return lines;
    }
    std::vector<std::chrono::steady_clock::time_point> ErrorTimes() {
        std::lock_guard<std::mutex> l(m);
        return errorTimes;
    }

protected:
    void OnClientConnected(ClientConnection&) override { ++connected; }
    void OnClientBytes(ClientConnection& c, const char* data, size_t length) override {
        c.Queue(reinterpret_cast<const unsigned char*>(data), length);
    }
    void OnError() override {
        std::lock_guard<std::mutex> l(m);
        // Real time rather than the server's clock, because the back-off test measures the pauses
        // between these entries.
        errorTimes.push_back(std::chrono::steady_clock::now());
    }
    void OnErrorText(const char* text) override { Add(std::string("E ") + text); }
    void OnInfoText(const char* text) override { Add(std::string("I ") + text); }

private:
    void Add(std::string s) {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(std::move(s));
    }
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> errorTimes;
};

// Port 0 lets the system choose a free port, so tests running side by side do not collide.
// ListeningPort turns nonzero once the server listens; after a timeout the expectation fails and 0
// is returned.
uint16_t StartAndWait(ScriptedServer& s) {
    s.Start(0);
    EXPECT_TRUE(loopback::WaitFor([&] { return s.ListeningPort() != 0; }));
    return s.ListeningPort();
}

TEST(TcpServerThread, StopWhileListeningEndsTheWaitWithoutAccepting) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    const uint16_t port = StartAndWait(s);
    s.Stop();
    EXPECT_EQ(s.connected.load(), 0);
    // The whole log is compared, so a stray error line or a client message would fail the test as
    // well.
    EXPECT_EQ(s.Lines(), (std::vector<std::string>{"I now listening on port " + std::to_string(port),
                                                   "I server socket closed"}));
    EXPECT_EQ(s.ListeningPort(), 0);
}

TEST(TcpServerThread, ServesSeveralClientsOnOneListeningSocket) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    // Raised before Start, because without this call the server takes a single client, as the next
    // test shows.
    ASSERT_TRUE(s.SetMaxClients(2));
    const uint16_t port = StartAndWait(s);
    const loopback::Socket a = loopback::Connect(port);
    const loopback::Socket b = loopback::Connect(port);
    ASSERT_NE(a, loopback::kNoSocket);
    ASSERT_NE(b, loopback::kNoSocket);
    ASSERT_EQ(portable_socket::Send(a, "hello", 5), 5);
    ASSERT_EQ(portable_socket::Send(b, "world", 5), 5);
    char in[5];
    ASSERT_TRUE(loopback::ReceiveExactly(a, in, 5));
    EXPECT_EQ(std::string(in, 5), "hello");
    ASSERT_TRUE(loopback::ReceiveExactly(b, in, 5));
    EXPECT_EQ(std::string(in, 5), "world");
    loopback::Close(a);
    // The server notices the close on its own thread. Without this wait the count could still be
    // 2, and the next connection would be one too many.
    ASSERT_TRUE(loopback::WaitFor([&] { return s.Count("I client socket closed") == 1; }));
    EXPECT_EQ(s.ClientCount(), 1u);
    // The same socket takes the next client: no close, no new listen.
    const loopback::Socket c = loopback::Connect(port);
    ASSERT_EQ(portable_socket::Send(c, "again", 5), 5);
    ASSERT_TRUE(loopback::ReceiveExactly(c, in, 5));
    EXPECT_EQ(std::string(in, 5), "again");
    // One listening line and no closed line prove that the first listening socket is still in use
    // after three clients.
    EXPECT_EQ(s.Count("I now listening on port " + std::to_string(port)), 1);
    EXPECT_EQ(s.Count("I server socket closed"), 0);
    s.Stop();
    loopback::Close(b);
    loopback::Close(c);
}

TEST(TcpServerThread, AConnectionBeyondTheLimitIsClosedAtOnce) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    const uint16_t port = StartAndWait(s);
    const loopback::Socket first = loopback::Connect(port);
    // Makes sure the first connection holds the only place before the second one asks for it.
    ASSERT_TRUE(loopback::WaitFor([&] { return s.connected.load() == 1; }));
    const loopback::Socket second = loopback::Connect(port);
    // The connect itself succeeds, since the system completes the handshake before the server
    // decides; the refusal shows as a close afterwards.
    ASSERT_NE(second, loopback::kNoSocket);
    EXPECT_TRUE(loopback::PeerClosed(second));
    EXPECT_EQ(s.connected.load(), 1);
    // The client's port is not known here, so only the start of the line is compared: rfind with
    // position 0 matches nowhere else. The line may be written after the close is seen, hence the
    // wait.
    ASSERT_TRUE(loopback::WaitFor([&] {
        for (const auto& line : s.Lines())
            if (line.rfind("E connection from 127.0.0.1:", 0) == 0) return true;
        return false;
    }));
    // The first is served on.
    char in[2];
    ASSERT_EQ(portable_socket::Send(first, "ok", 2), 2);
    ASSERT_TRUE(loopback::ReceiveExactly(first, in, 2));
    s.Stop();
    loopback::Close(first);
    loopback::Close(second);
}

// A client that sends and never reads fills its socket with the echoes;
// the server then leaves its bytes unread and waits for room alone, rather
// than waking at once, again and again, for bytes it will not take.
TEST(TcpServerThread, AClientThatNeverReadsCostsNoTimeWhileItsSocketIsFull) {
#ifdef _WIN32
    GTEST_SKIP() << "reads the process's CPU time with clock_gettime";
#else
    MonotonicClock clock;
    ScriptedServer s(clock);
    const uint16_t port = StartAndWait(s);
    const loopback::Socket c = loopback::Connect(port);
    std::vector<char> block(1 << 16, 'x');
    std::atomic<bool> done{false};
    // Sends on its own thread because Send blocks once the buffers are full. No ASSERT may stand
    // between here and the join: leaving the test with a joinable thread would end the process.
    std::thread sender([&] {
        // Until the server stops reading and both buffers are full.
        while (!done && portable_socket::Send(c, block.data(), block.size()) > 0) {
        }
    });
    // Time for the buffers to fill, so that the measurement covers only the standstill.
    std::this_thread::sleep_for(500ms);
    timespec cpu0{}, cpu1{};
    // Counts the CPU time of all threads in the process; the blocked sender and the sleeping test
    // add next to nothing.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    std::this_thread::sleep_for(500ms);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1000 - 800 =
    // 200 ms.
    const long cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000000;
    // A thread that spins would use up to about 500 ms in this half second, so 100 leaves room for
    // a busy machine.
    EXPECT_LT(cpuMs, 100) << "the server spun on a client it does not read";
    done = true;
    // Frees a sender blocked in Send. The socket is closed only after the join, so its descriptor
    // number cannot be reused while the sender still holds it.
    portable_socket::ShutDown(c);
    s.Stop();
    sender.join();
    loopback::Close(c);
#endif
}

// A peer that vanished without a word (power, cable) while idle is found by
// keepalive within two minutes, and the send buffer stays small enough for
// the stall watch to see a peer that stopped reading.
TEST(TcpServerThread, ClientSocketsProbeIdlePeersAndBoundTheirSendBuffer) {
#ifdef _WIN32
    GTEST_SKIP() << "reads back the Linux keepalive options (TCP_KEEPIDLE/KEEPINTVL/KEEPCNT); "
                    "Windows sets keepalive with SIO_KEEPALIVE_VALS";
#else
    uint16_t port = 0;
    const loopback::Socket listener = loopback::OccupyPort(port);
    const loopback::Socket c = loopback::Connect(port);
    ASSERT_NE(c, loopback::kNoSocket);
    // The connection owns a second descriptor of the same socket.
    ASSERT_TRUE(platform::AdoptTcpConnection(dup(c))->Configure(client_socket::Options()));
    // Reads through the test's own descriptor. Options belong to the socket, not the descriptor,
    // so those set through the duplicate show here even after the connection object has gone.
    auto get = [&](int level, int name) {
        int v = -1;
        socklen_t n = sizeof v;
        EXPECT_EQ(getsockopt(c, level, name, &v, &n), 0);
        return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
    // Idle time before the first probe plus all the unanswered probes, in seconds: 60 + 10 * 6 =
    // 120 would just pass.
    EXPECT_LE(get(IPPROTO_TCP, TCP_KEEPIDLE) + get(IPPROTO_TCP, TCP_KEEPINTVL) * get(IPPROTO_TCP, TCP_KEEPCNT), 120);
    // Linux doubles the requested send buffer size for its own bookkeeping and reports the doubled
    // figure.
    EXPECT_LE(get(SOL_SOCKET, SO_SNDBUF), 2 * client_socket::kSendBufferBytes);
    loopback::Close(c);
    loopback::Close(listener);
#endif
}

TEST(TcpServerThread, StopClosesTheClientsThenTheListeningSocket) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    const uint16_t port = StartAndWait(s);
    const loopback::Socket c = loopback::Connect(port);
    ASSERT_TRUE(loopback::WaitFor([&] { return s.connected.load() == 1; }));
    EXPECT_TRUE(s.IsClientConnected());
    s.Stop();
    // Checked without waiting: the client must be gone by the time Stop returns.
    EXPECT_FALSE(s.IsClientConnected());
    EXPECT_TRUE(loopback::PeerClosed(c));
    const auto lines = s.Lines();
    // Listening, client closed and server closed make at least three lines; the check also
    // protects the index below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "I client socket closed");
    EXPECT_EQ(lines.back(), "I server socket closed");
    loopback::Close(c);
}

TEST(TcpServerThread, PortInUseBacksOffAndLeavesNothingBehind) {
    MonotonicClock clock;
    uint16_t port = 0;
    const loopback::Socket blocker = loopback::OccupyPort(port);
    // Taken after the blocker is opened, so its descriptor is in both counts.
    const int before = loopback::OpenDescriptorCount();
    {
        ScriptedServer s(clock);
        s.Start(port);
        // Seven failures have six pauses between them, at least 1 + 2 + 4 + 8 + 16 + 32 = 63 ms.
        ASSERT_TRUE(loopback::WaitFor([&] { return s.ErrorTimes().size() >= 7; }));
        s.Stop();
        const auto times = s.ErrorTimes();
        // Compared after Stop, when neither list grows any more: each failure gives one OnError
        // and one text.
        EXPECT_EQ(s.Count("E winsock bind failed"), static_cast<int>(times.size()));
        EXPECT_EQ(s.Count("I now listening on port " + std::to_string(port)), 0);
        // Each pause is at least twice the one before: 1, 2, 4, ... ms.
        for (size_t i = 1; i < times.size(); ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(times[i] - times[i - 1]);
            // The bound is in microseconds: 1000 after the first failure, 16000 after the fifth.
            // The shift stops at 9, or 512 ms, because later pauses no longer double. Only a lower
            // bound is tested, as a loaded machine may sleep longer.
            EXPECT_GE(gap.count(), 1000LL << std::min<size_t>(i - 1, 9)) << "after failure " << i;
        }
    }
    // The server has been destroyed at the end of the block, so a socket left over from a failed
    // bind would show here.
    EXPECT_EQ(loopback::OpenDescriptorCount(), before);
    loopback::Close(blocker);
}

TEST(TcpServerThread, RetryPauseDoublesUpToOneSecond) {
    std::vector<uint32_t> pauses;
    uint32_t p = 0;
    // Each result is fed back in, starting from 0, which gives 1. Doubling 512 would give 1024, so
    // the limit of 1000 applies, and the last entries show that it holds.
    for (int i = 0; i < 13; ++i) pauses.push_back(p = TcpServerThread::NextRetryPause(p));
    EXPECT_EQ(pauses, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000, 1000, 1000}));
}

TEST(TcpServerThread, StartWhileRunningRestartsOnTheNewPort) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    StartAndWait(s);
    uint16_t port = 0;
    // Occupies a port only to learn a free number.
    const loopback::Socket probe = loopback::OccupyPort(port);
    loopback::Close(probe);  // a port that was free a moment ago
    s.Start(port);
    ASSERT_TRUE(loopback::WaitFor([&] { return s.ListeningPort() == port; }));
    // Only the first listening socket has been closed: Start ended the old run itself, and the new
    // socket is still open.
    EXPECT_EQ(s.Count("I server socket closed"), 1);
    s.Stop();
}

}  // namespace

