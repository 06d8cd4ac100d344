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

// A server whose connection is a script the test supplies; it records every
// text line and each OnError with its real time.
class ScriptedServer final : public TcpServerThread {
public:
    explicit ScriptedServer(Clock& c) : TcpServerThread(c) {}
    ~ScriptedServer() override { Stop(); }

    std::function<void(ScriptedServer&)> script;

    using TcpServerThread::Receive;
    using TcpServerThread::Send;
    using TcpServerThread::WaitForWork;

    int Count(const std::string& line) {
        std::lock_guard<std::mutex> l(m);
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> l(m);
        return lines;
    }
    std::vector<std::chrono::steady_clock::time_point> ErrorTimes() {
        std::lock_guard<std::mutex> l(m);
        return errorTimes;
    }

protected:
    void OnConnect() override {
        if (script) script(*this);
    }
    void OnError() override {
        std::lock_guard<std::mutex> l(m);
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

uint16_t StartAndWait(ScriptedServer& s) {
    s.Start(0);
    EXPECT_TRUE(loopback::WaitFor([&] { return s.ListeningPort() != 0; }));
    return s.ListeningPort();
}

TEST(TcpServerThread, StopWhileListeningEndsTheWaitWithoutAccepting) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    bool served = false;
    s.script = [&](ScriptedServer&) { served = true; };
    const uint16_t port = StartAndWait(s);
    s.Stop();
    EXPECT_FALSE(served);
    EXPECT_EQ(s.Lines(), (std::vector<std::string>{"I now listening on port " + std::to_string(port),
                                                   "I server socket closed"}));
    EXPECT_EQ(s.ListeningPort(), 0);
}

TEST(TcpServerThread, ReceiveAndSendOverOneConnection) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    std::vector<std::string> seen;
    std::mutex seenLock;
    s.script = [&](ScriptedServer& srv) {
        char buf[256];
        int got = -1;
        // Nothing waiting yet: true with nothing received.
        const bool emptyOk = srv.Receive(buf, sizeof buf, got);
        {
            std::lock_guard<std::mutex> l(seenLock);
            seen.push_back(emptyOk && got == 0 ? "empty ok" : "empty wrong");
        }
        EXPECT_TRUE(srv.Send("ignored", 0));
        EXPECT_TRUE(srv.Send("hello", 5));
        for (;;) {
            srv.WaitForWork(nullptr, 1000);
            if (!srv.Receive(buf, sizeof buf, got)) break;  // the peer closed
            std::lock_guard<std::mutex> l(seenLock);
            if (got > 0) seen.emplace_back(buf, got);
        }
        std::lock_guard<std::mutex> l(seenLock);
        seen.push_back("closed");
    };
    const uint16_t port = StartAndWait(s);
    const loopback::Socket c = loopback::Connect(port);
    ASSERT_NE(c, loopback::kNoSocket);
    char in[5];
    ASSERT_TRUE(loopback::ReceiveExactly(c, in, 5));
    EXPECT_EQ(std::string(in, 5), "hello");
    ASSERT_EQ(portable_socket::Send(c, "abc", 3), 3);
    ASSERT_TRUE(loopback::WaitFor([&] {
        std::lock_guard<std::mutex> l(seenLock);
        return seen.size() >= 2;
    }));
    loopback::Close(c);
    ASSERT_TRUE(loopback::WaitFor([&] {
        std::lock_guard<std::mutex> l(seenLock);
        return !seen.empty() && seen.back() == "closed";
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"empty ok", "abc", "closed"}));
    ASSERT_TRUE(loopback::WaitFor([&] { return s.Count("I client socket closed") == 1; }));
    // After the client the thread listens again on the same port.
    ASSERT_TRUE(loopback::WaitFor([&] { return s.Count("I now listening on port " + std::to_string(port)) == 2; }));
    EXPECT_EQ(s.ListeningPort(), port);
    s.Stop();
}

TEST(TcpServerThread, ClientThatStopsReadingTimesOutAcrossTheCounterWrap) {
    // The counter wraps a few milliseconds into the send.
    ShiftedClock clock(0xFFFFFFF0u);
    ScriptedServer s(clock);
    s.SetWriteTimeout(150);
    std::atomic<int> result{-1};
    std::atomic<uint32_t> elapsed{0};
    std::atomic<uint32_t> cpuMs{0};
    s.script = [&](ScriptedServer& srv) {
        static char block[1 << 16];
        // Fill the socket until a send waits; then time the one that fails.
        bool ok = true;
        while (ok) {
            const auto t0 = std::chrono::steady_clock::now();
            timespec cpu0{}, cpu1{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
            ok = srv.Send(block, sizeof block);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
            elapsed = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
            cpuMs = static_cast<uint32_t>((cpu1.tv_sec - cpu0.tv_sec) * 1000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000000);
        }
        result = 0;
    };
    const uint16_t port = StartAndWait(s);
    const loopback::Socket c = loopback::Connect(port);
    ASSERT_NE(c, loopback::kNoSocket);
    ASSERT_TRUE(loopback::WaitFor([&] { return result.load() == 0; }, 10000));
    EXPECT_EQ(s.Count("E tcp write timeout"), 1);
    // It gave up only after the time-out, not at the wrap, and it waited for
    // room rather than retrying the refused write in a busy loop.
    EXPECT_GE(elapsed.load(), 150u);
    EXPECT_LT(cpuMs.load(), elapsed.load() / 2);
    loopback::Close(c);
    s.Stop();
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
    auto get = [&](int level, int name) {
        int v = -1;
        socklen_t n = sizeof v;
        EXPECT_EQ(getsockopt(c, level, name, &v, &n), 0);
        return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_LE(get(IPPROTO_TCP, TCP_KEEPIDLE) + get(IPPROTO_TCP, TCP_KEEPINTVL) * get(IPPROTO_TCP, TCP_KEEPCNT), 120);
    EXPECT_LE(get(SOL_SOCKET, SO_SNDBUF), 2 * client_socket::kSendBufferBytes);
    loopback::Close(c);
    loopback::Close(listener);
#endif
}

TEST(TcpServerThread, StopDuringConnectionWakesTheConnectionWait) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    std::atomic<bool> inConnection{false};
    s.script = [&](ScriptedServer& srv) {
        inConnection = true;
        while (!srv.IsStopping()) srv.WaitForWork(nullptr, -1);
    };
    const uint16_t port = StartAndWait(s);
    const loopback::Socket c = loopback::Connect(port);
    ASSERT_TRUE(loopback::WaitFor([&] { return inConnection.load(); }));
    EXPECT_TRUE(s.IsClientConnected());
    s.Stop();
    EXPECT_FALSE(s.IsClientConnected());
    EXPECT_TRUE(loopback::PeerClosed(c));
    const auto lines = s.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "I client socket closed");
    EXPECT_EQ(lines.back(), "I server socket closed");
    loopback::Close(c);
}

TEST(TcpServerThread, SecondClientWaitsUnservedAndIsResetWhenTheFirstEnds) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    std::atomic<int> connections{0};
    std::atomic<bool> release{false};
    s.script = [&](ScriptedServer& srv) {
        ++connections;
        while (!release && !srv.IsStopping()) srv.WaitForWork(nullptr, 5);
    };
    const uint16_t port = StartAndWait(s);
    const loopback::Socket first = loopback::Connect(port);
    ASSERT_TRUE(loopback::WaitFor([&] { return connections.load() == 1; }));
    // The system completes the second connection from the backlog...
    const loopback::Socket second = loopback::Connect(port);
    ASSERT_NE(second, loopback::kNoSocket);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(connections.load(), 1);
    // ...and drops it with the listening socket when the first one ends.
    release = true;
    EXPECT_TRUE(loopback::PeerClosed(second));
    EXPECT_TRUE(loopback::PeerClosed(first));
    s.Stop();
    loopback::Close(first);
    loopback::Close(second);
}

TEST(TcpServerThread, PortInUseBacksOffAndLeavesNothingBehind) {
    MonotonicClock clock;
    uint16_t port = 0;
    const loopback::Socket blocker = loopback::OccupyPort(port);
    const int before = loopback::OpenDescriptorCount();
    {
        ScriptedServer s(clock);
        s.Start(port);
        ASSERT_TRUE(loopback::WaitFor([&] { return s.ErrorTimes().size() >= 7; }));
        s.Stop();
        const auto times = s.ErrorTimes();
        EXPECT_EQ(s.Count("E winsock bind failed"), static_cast<int>(times.size()));
        EXPECT_EQ(s.Count("I now listening on port " + std::to_string(port)), 0);
        // Each pause is at least twice the one before: 1, 2, 4, ... ms.
        for (size_t i = 1; i < times.size(); ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(times[i] - times[i - 1]);
            EXPECT_GE(gap.count(), 1000LL << std::min<size_t>(i - 1, 9)) << "after failure " << i;
        }
    }
    EXPECT_EQ(loopback::OpenDescriptorCount(), before);
    loopback::Close(blocker);
}

TEST(TcpServerThread, RetryPauseDoublesUpToOneSecond) {
    std::vector<uint32_t> pauses;
    uint32_t p = 0;
    for (int i = 0; i < 13; ++i) pauses.push_back(p = TcpServerThread::NextRetryPause(p));
    EXPECT_EQ(pauses, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000, 1000, 1000}));
}

TEST(TcpServerThread, StartWhileRunningRestartsOnTheNewPort) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    StartAndWait(s);
    uint16_t port = 0;
    const loopback::Socket probe = loopback::OccupyPort(port);
    loopback::Close(probe);  // a port that was free a moment ago
    s.Start(port);
    ASSERT_TRUE(loopback::WaitFor([&] { return s.ListeningPort() == port; }));
    EXPECT_EQ(s.Count("I server socket closed"), 1);
    s.Stop();
}

}  // namespace

namespace {
// A send that waits for room on a full socket while the client's own bytes
// sit unread must sleep, not return from its wait at once for those bytes
// and retry the refused write until the time-out.
TEST(TcpServerThread, SendWaitingForRoomSleepsWhileClientBytesWaitUnread) {
    MonotonicClock clock;
    ScriptedServer s(clock);
    s.SetWriteTimeout(400);
    std::atomic<int> result{-1};
    std::atomic<uint32_t> elapsed{0};
    std::atomic<uint32_t> cpuMs{0};
    std::atomic<bool> clientSent{false};
    s.script = [&](ScriptedServer& srv) {
        while (!clientSent) std::this_thread::sleep_for(1ms);
        static char block[1 << 16];
        bool ok = true;
        while (ok) {
            const auto t0 = std::chrono::steady_clock::now();
            timespec cpu0{}, cpu1{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
            ok = srv.Send(block, sizeof block);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
            elapsed = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
            cpuMs = static_cast<uint32_t>((cpu1.tv_sec - cpu0.tv_sec) * 1000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000000);
        }
        result = 0;
    };
    const uint16_t port = StartAndWait(s);
    const loopback::Socket c = loopback::Connect(port);
    ASSERT_NE(c, loopback::kNoSocket);
    ASSERT_EQ(portable_socket::Send(c, "abc", 3), 3);
    clientSent = true;
    ASSERT_TRUE(loopback::WaitFor([&] { return result.load() == 0; }, 10000));
    EXPECT_GE(elapsed.load(), 400u);
    EXPECT_LT(cpuMs.load(), elapsed.load() / 2) << "the wait for room spun on the unread client bytes";
    loopback::Close(c);
    s.Stop();
}
}  // namespace
