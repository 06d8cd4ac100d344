// The group port's Winsock pieces on the loopback: the one wait on the
// socket, the append event and the stop event; receive that never waits;
// send with its write time-out; exclusive binding.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/windows/winsock_tcp.h"

using namespace platform::windows;

namespace {

// Winsock for the client sockets of this test.
const uint32_t winsockStarted = StartWinsockOnce();

// A plain blocking client socket to 127.0.0.1:port.
class Client {
public:
    explicit Client(uint16_t port) {
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { Close(); }
    void Close() {
        if (s != INVALID_SOCKET) closesocket(s);
        s = INVALID_SOCKET;
    }
    bool Send(const std::string& bytes) {
        return send(s, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
    }
    std::string Receive(size_t n) {
        std::string out;
        char buffer[256];
        while (out.size() < n) {
            const int r = recv(s, buffer, sizeof buffer, 0);
            if (r <= 0) break;
            out.append(buffer, static_cast<size_t>(r));
        }
        return out;
    }
    SOCKET s = INVALID_SOCKET;
    bool connected = false;
};

class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(winsockStarted, 0u);
        ASSERT_EQ(platform::ParseListenAddress("0.0.0.0", 0, any), true);
        ASSERT_EQ(listener->Listen(any), platform::ListenStep::kNone);
        port = listener->Port();
        ASSERT_NE(port, 0);
    }
    // Waits for the listener's accept readiness and takes the connection.
    std::unique_ptr<platform::TcpConnection> AcceptOne() {
        EXPECT_EQ(listener->Wait(stop, 5000), platform::kWakeSocket);
        return listener->Accept();
    }
    // Receives until something arrives or the connection ends.
    std::string ReceiveSome(platform::TcpConnection& c) {
        for (int i = 0; i < 100; ++i) {
            if (c.Wait(stop, nullptr, false, 5000) != platform::kWakeSocket) break;
            char buffer[256];
            size_t n = 0;
            const auto io = c.Receive(buffer, sizeof buffer, n);
            if (io == Io::kClosed || io == Io::kFailed) return "<closed>";
            if (n > 0) return std::string(buffer, n);
        }
        return "<nothing>";
    }
    // Sends everything within timeoutMs, waiting for room as the server does.
    bool SendAll(platform::TcpConnection& c, const char* data, size_t length, uint32_t timeoutMs) {
        MonotonicClock clock;
        const uint32_t start = clock.TickCount();
        size_t done = 0;
        while (done < length) {
            size_t n = 0;
            if (c.Send(data + done, length - done, n) == Io::kFailed) return false;
            done += n;
            if (done < length) {
                const uint32_t elapsed = ElapsedMs(clock.TickCount(), start);
                if (elapsed > timeoutMs) return false;
                c.Wait(stop, nullptr, true, static_cast<int>(timeoutMs - elapsed) + 1);
            }
        }
        return true;
    }
    using Io = platform::TcpConnection::Io;

    platform::ListenAddress any;
    std::unique_ptr<platform::TcpListener> listener = platform::NewTcpListener();
    Event stop;
    uint16_t port = 0;
};

}  // namespace

TEST_F(WinsockTest, TheStopEventEndsTheListeningWaitAtOnce) {
    stop.Set();
    EXPECT_EQ(listener->Wait(stop, -1), platform::kWakeStop);
    EXPECT_EQ(listener->Wait(stop, 0), platform::kWakeNone) << "the stop event resets itself";
}

TEST_F(WinsockTest, AcceptReceiveAndSendOnTheLoopback) {
    Client client(port);
    ASSERT_TRUE(client.connected);
    auto connection = AcceptOne();
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->Configure(platform::ConnectionOptions{true, 60, 10, 6, 64 * 1024}));
    EXPECT_EQ(connection->PeerAddress().rfind("127.0.0.1:", 0), 0u) << connection->PeerAddress();

    char buffer[256];
    size_t n = 99;
    EXPECT_EQ(connection->Receive(buffer, sizeof buffer, n), Io::kWouldBlock) << "nothing waiting is no failure";
    EXPECT_EQ(n, 0u);

    ASSERT_TRUE(client.Send(std::string("\xFE\x00\x00\x01\xFF", 5)));
    EXPECT_EQ(ReceiveSome(*connection), std::string("\xFE\x00\x00\x01\xFF", 5));

    const char reply[] = {'\xFE', '\x2D', '\x4B', '\x4D', '\xFF'};
    EXPECT_TRUE(SendAll(*connection, reply, sizeof reply, 1000));
    EXPECT_TRUE(SendAll(*connection, reply, 0, 1000));
    EXPECT_EQ(client.Receive(sizeof reply), std::string(reply, 5));

    client.Close();
    EXPECT_EQ(ReceiveSome(*connection), "<closed>");
}

TEST_F(WinsockTest, TheWaitOnAConnectionWakesForTheAppendEventAndTheStopEvent) {
    Client client(port);
    auto connection = AcceptOne();
    ASSERT_NE(connection, nullptr);
    Event append;
    EXPECT_EQ(connection->Wait(stop, &append, false, 0), platform::kWakeNone);
    append.Set();
    EXPECT_EQ(connection->Wait(stop, &append, false, 5000), platform::kWakeExtra);
    stop.Set();
    EXPECT_EQ(connection->Wait(stop, &append, false, 5000), platform::kWakeStop);
    // Data and a stop together: the socket comes first, and it stays news
    // until it is received.
    append.Set();
    stop.Set();
    ASSERT_TRUE(client.Send("x"));
    Sleep(50);
    EXPECT_EQ(connection->Wait(stop, &append, false, 5000), platform::kWakeSocket);
    EXPECT_EQ(connection->Wait(stop, &append, false, 5000), platform::kWakeSocket);
    char buffer[8];
    size_t n = 0;
    EXPECT_EQ(connection->Receive(buffer, sizeof buffer, n), Io::kDone);
    EXPECT_EQ(connection->Wait(stop, &append, false, 5000), platform::kWakeExtra);
    EXPECT_EQ(connection->Wait(stop, &append, false, 5000), platform::kWakeStop);
}

// Every connection of a listener shares one network event: one wait covers
// any number of them and tells which has news, and a connection that asks
// for nothing is not reported for bytes it has.
TEST_F(WinsockTest, OneWaitCoversManyConnectionsAndTheListener) {
    Client a(port);
    auto ca = AcceptOne();
    Client b(port);
    auto cb = AcceptOne();
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    platform::WaitEntry entries[2];
    entries[0].connection = ca.get();
    entries[1].connection = cb.get();
    // Nothing yet (room to write was not asked for).
    EXPECT_EQ(platform::WaitMany(listener.get(), entries, 2, stop, nullptr, 0), platform::kWakeNone);

    ASSERT_TRUE(b.Send("y"));
    EXPECT_EQ(platform::WaitMany(listener.get(), entries, 2, stop, nullptr, 5000), platform::kWakeSocket);
    EXPECT_EQ(entries[0].woken, platform::kWakeNone);
    EXPECT_EQ(entries[1].woken, platform::kWakeSocket);
    // Not asked for: b's byte is no news until it is wanted again.
    entries[1].readable = false;
    EXPECT_EQ(platform::WaitMany(listener.get(), entries, 2, stop, nullptr, 50), platform::kWakeNone);
    entries[1].readable = true;
    EXPECT_EQ(platform::WaitMany(listener.get(), entries, 2, stop, nullptr, 5000), platform::kWakeSocket);
    char buffer[8];
    size_t n = 0;
    EXPECT_EQ(cb->Receive(buffer, sizeof buffer, n), Io::kDone);

    // A third connection waiting is the listener's news.
    Client c(port);
    EXPECT_EQ(platform::WaitMany(listener.get(), entries, 2, stop, nullptr, 5000), platform::kWakeAccept);
    EXPECT_NE(listener->Accept(), nullptr);
    stop.Set();
    EXPECT_EQ(platform::WaitMany(listener.get(), entries, 2, stop, nullptr, 5000), platform::kWakeStop);
}

TEST_F(WinsockTest, ASendToAClientThatStopsReadingGivesUpAfterTheWriteTimeout) {
    Client client(port);
    auto connection = AcceptOne();
    ASSERT_NE(connection, nullptr);
    std::vector<char> big(64 << 20, 0x55);  // more than both socket buffers hold
    EXPECT_FALSE(SendAll(*connection, big.data(), big.size(), 200));
}

TEST_F(WinsockTest, APortInUseFailsAtBindAndAFreedPortListensAgain) {
    auto second = platform::NewTcpListener();
    platform::ListenAddress same = any;
    same.port = port;
    // Windows answers WSAEADDRINUSE, Wine 8 WSAEACCES: either way the bind
    // is refused and the port keeps its one owner.
    EXPECT_EQ(second->Listen(same), platform::ListenStep::kBind);
    const uint32_t error = LastListenError(*second);
    EXPECT_TRUE(error == WSAEADDRINUSE || error == WSAEACCES) << error;
    EXPECT_EQ(second->Port(), 0);

    // A served client leaves the port in TIME_WAIT; the next cycle binds.
    {
        Client client(port);
        auto connection = AcceptOne();
        ASSERT_NE(connection, nullptr);
    }
    listener = platform::NewTcpListener();
    EXPECT_EQ(listener->Listen(same), platform::ListenStep::kNone);
}
