// The group port's Winsock pieces on the loopback: the one wait on the
// socket, the append event and the stop event; receive that never waits;
// send with its write time-out; exclusive binding.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/windows/winsock_tcp.h"
#include "tests/support/loopback.h"
#include "tests/support/new_event.h"

using namespace platform::windows;

namespace {

// Winsock for the client sockets of this test.
const uint32_t winsockStarted = StartWinsockOnce();

// A plain blocking client socket to 127.0.0.1:port.
class Client {
public:
    explicit Client(uint16_t port) {
        s = loopback::Connect(port);
        connected = s != INVALID_SOCKET;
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
        ASSERT_EQ(platform::ParseAddress("0.0.0.0", 0, any), true);
        ASSERT_EQ(listener->Listen(any).kind(), platform::ErrorKind::kOk);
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
            if (!io.ok() && !io.Is(platform::ErrorKind::kWouldBlock)) return "<closed>";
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
            const platform::Status sent = c.Send(data + done, length - done, n);
            if (!sent.ok() && !sent.Is(platform::ErrorKind::kWouldBlock)) return false;
            done += n;
            if (done < length) {
                const uint32_t elapsed = ElapsedMs(clock.TickCount(), start);
                if (elapsed > timeoutMs) return false;
                c.Wait(stop, nullptr, true, static_cast<int>(timeoutMs - elapsed) + 1);
            }
        }
        return true;
    }

    platform::SocketAddress any;
    std::unique_ptr<platform::TcpListener> listener = platform::NewTcpListener();
    const std::unique_ptr<Event> stopEvent = NewEvent();
    Event& stop = *stopEvent;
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
    EXPECT_EQ(connection->Receive(buffer, sizeof buffer, n).kind(), platform::ErrorKind::kWouldBlock) << "nothing waiting is no failure";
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
    const std::unique_ptr<Event> appendEvent = NewEvent();
    Event& append = *appendEvent;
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
    EXPECT_EQ(connection->Receive(buffer, sizeof buffer, n).kind(), platform::ErrorKind::kOk);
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
    EXPECT_EQ(cb->Receive(buffer, sizeof buffer, n).kind(), platform::ErrorKind::kOk);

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
    platform::SocketAddress same = any;
    same.port = port;
    // Windows answers WSAEADDRINUSE, Wine 8 WSAEACCES: either way the bind
    // is refused and the port keeps its one owner.
    const platform::Status refused = second->Listen(same);
    EXPECT_EQ(refused.Message(), platform::kListenBindFailed);
    const int32_t error = refused.SystemCode();
    EXPECT_TRUE(error == WSAEADDRINUSE || error == WSAEACCES) << error;
    EXPECT_EQ(second->Port(), 0);

    // A served client leaves the port in TIME_WAIT; the next cycle binds.
    {
        Client client(port);
        auto connection = AcceptOne();
        ASSERT_NE(connection, nullptr);
    }
    listener = platform::NewTcpListener();
    EXPECT_EQ(listener->Listen(same).kind(), platform::ErrorKind::kOk);
}

namespace {

// An accepted socket of a loopback connection, taken by the test itself.
struct AcceptedPair {
    SOCKET listening = INVALID_SOCKET;
    SOCKET accepted = INVALID_SOCKET;
    std::unique_ptr<Client> client;

    AcceptedPair() {
        listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const portable_socket::NativeAddress a = portable_socket::ToNative(loopback::Address(0));
        platform::SocketAddress bound;
        if (bind(listening, a.Get(), a.length) != 0 || listen(listening, 1) != 0 ||
            !portable_socket::AddressOf(listening, false, bound))
            return;
        client = std::make_unique<Client>(bound.port);
        accepted = accept(listening, nullptr, nullptr);
    }
    ~AcceptedPair() {
        if (accepted != INVALID_SOCKET) closesocket(accepted);
        closesocket(listening);
    }
};

}  // namespace

// The bytes a peer has not acknowledged, from TCP's own figures: what went
// on the wire once, less what is in flight, taken from what was handed over.
TEST(WinsockStallFigures, UnacknowledgedBytesComeFromTheConnectionsFigures) {
    ASSERT_EQ(winsockStarted, 0u);
    struct Case {
        const char* what;
        TcpSendFigures figures;
        size_t expected;
    };
    // 1000 bytes handed over in every case.
    const Case cases[] = {
        {"all on the wire, 200 in flight", {1000, 0, 200, 65535}, 200},
        {"window shut, 600 sent and taken, 400 still in the socket", {600, 0, 0, 0}, 400},
        {"window shut, one probe byte in flight", {601, 0, 1, 0}, 400},
        {"retransmissions counted once", {1100, 100, 50, 0}, 50},
        {"everything acknowledged", {1100, 100, 0, 0}, 0},
        {"nothing in flight and the window open: nothing waits", {900, 300, 0, 8192}, 0},
        {"figures beyond what was handed over", {5000, 0, 10, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AcceptedPair pair;
        ASSERT_NE(pair.accepted, INVALID_SOCKET);
        SOCKET asked = INVALID_SOCKET;
        auto connection = NewWinsockConnection(pair.accepted, [&](SOCKET s, TcpSendFigures& f) {
            asked = s;
            f = c.figures;
            return 0u;
        });
        pair.accepted = INVALID_SOCKET;  // the connection owns it now
        ASSERT_NE(connection, nullptr);
        const std::string bytes(1000, 'x');
        size_t sent = 0;
        ASSERT_TRUE(connection->Send(bytes.data(), bytes.size(), sent).ok());
        ASSERT_EQ(sent, bytes.size());
        size_t count = 12345;
        ASSERT_TRUE(connection->UnacknowledgedBytes(count));
        EXPECT_EQ(count, c.expected);
        EXPECT_NE(asked, INVALID_SOCKET);
    }
    // A system that gives no figures cannot tell.
    AcceptedPair pair;
    auto connection =
        NewWinsockConnection(pair.accepted, [](SOCKET, TcpSendFigures&) { return 10045u; });
    pair.accepted = INVALID_SOCKET;
    ASSERT_NE(connection, nullptr);
    size_t count = 0;
    EXPECT_FALSE(connection->UnacknowledgedBytes(count));
}

// The system's own figures on the loopback: a peer that reads everything
// leaves nothing unacknowledged; one that reads nothing leaves what its
// window cannot take.
TEST_F(WinsockTest, TheSystemsFiguresFollowWhatThePeerTakes) {
    Client client(port);
    auto connection = AcceptOne();
    ASSERT_NE(connection, nullptr);
    size_t count = 0;
    if (!connection->UnacknowledgedBytes(count)) {
        GTEST_SKIP()
            << "this system gives no TCP figures (SIO_TCP_INFO; Wine 8 has none, Windows 10 "
               "1703 and later give them)";
    }
    EXPECT_EQ(count, 0u);
    const char reply[] = "0123456789";
    ASSERT_TRUE(SendAll(*connection, reply, 10, 1000));
    EXPECT_EQ(client.Receive(10), std::string(reply, 10));
    for (int i = 0; i < 100 && connection->UnacknowledgedBytes(count) && count != 0; ++i) Sleep(20);
    EXPECT_EQ(count, 0u);

    // The client stops reading: what is handed over beyond its window waits.
    int small = 4096;
    setsockopt(client.s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
               sizeof small);
    std::vector<char> big(4 << 20, 0x55);
    size_t handed = 0;
    for (int i = 0; i < 200; ++i) {
        size_t n = 0;
        if (!connection->Send(big.data(), big.size(), n).ok()) break;
        handed += n;
    }
    Sleep(200);
    ASSERT_TRUE(connection->UnacknowledgedBytes(count));
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, handed);
}
