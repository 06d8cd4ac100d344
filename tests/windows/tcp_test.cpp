// The group port's Winsock pieces on the loopback: the one wait on the
// socket, the append event and the stop event; receive that never waits;
// send with its write time-out; exclusive binding.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "platform/windows/event.h"
#include "platform/windows/tick_clock.h"
#include "platform/windows/winsock_tcp.h"

using namespace platform::windows;

namespace {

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
        ASSERT_EQ(session.Error(), 0u);
        ASSERT_EQ(listener.Listen(0), 0u);
        port = listener.Port();
        ASSERT_NE(port, 0);
    }
    // Waits for the listener's accept readiness and takes the connection.
    std::unique_ptr<TcpConnection> AcceptOne() {
        EXPECT_EQ(WaitForSocketOrEvents(listener.AcceptEvent(), nullptr, stop, 5000), Wake::Socket);
        return listener.Accept();
    }
    // Receives until something arrives or the connection ends.
    std::string ReceiveSome(TcpConnection& c) {
        for (int i = 0; i < 100; ++i) {
            if (WaitForSocketOrEvents(c.NetworkEvent(), nullptr, stop, 5000) != Wake::Socket) break;
            c.TakeEvents();
            uint8_t buffer[256];
            size_t n = 0;
            if (!c.Receive(buffer, sizeof buffer, n)) return "<closed>";
            if (n > 0) return std::string(reinterpret_cast<char*>(buffer), n);
        }
        return "<nothing>";
    }

    WinsockSession session;
    TcpListener listener;
    Event stop;
    uint16_t port = 0;
};

}  // namespace

TEST_F(WinsockTest, TheStopEventEndsTheListeningWaitAtOnce) {
    stop.Set();
    EXPECT_EQ(WaitForSocketOrEvents(listener.AcceptEvent(), nullptr, stop, -1), Wake::Stop);
    EXPECT_EQ(WaitForSocketOrEvents(listener.AcceptEvent(), nullptr, stop, 0), Wake::Timeout)
        << "the stop event resets itself";
}

TEST_F(WinsockTest, AcceptReceiveAndSendOnTheLoopback) {
    Client client(port);
    ASSERT_TRUE(client.connected);
    auto connection = AcceptOne();
    ASSERT_NE(connection, nullptr);

    uint8_t buffer[256];
    size_t n = 99;
    EXPECT_TRUE(connection->Receive(buffer, sizeof buffer, n)) << "nothing waiting is no failure";
    EXPECT_EQ(n, 0u);

    ASSERT_TRUE(client.Send(std::string("\xFE\x00\x00\x01\xFF", 5)));
    EXPECT_EQ(ReceiveSome(*connection), std::string("\xFE\x00\x00\x01\xFF", 5));

    TickClock clock;
    const uint8_t reply[] = {0xFE, 0x2D, 0x4B, 0x4D, 0xFF};
    EXPECT_TRUE(connection->Send(reply, sizeof reply, 1000, clock));
    EXPECT_TRUE(connection->Send(reply, 0, 1000, clock));
    EXPECT_EQ(client.Receive(sizeof reply), std::string(reinterpret_cast<const char*>(reply), 5));

    client.Close();
    EXPECT_EQ(ReceiveSome(*connection), "<closed>");
}

TEST_F(WinsockTest, TheWaitOnAConnectionWakesForTheAppendEventAndTheStopEvent) {
    Client client(port);
    auto connection = AcceptOne();
    ASSERT_NE(connection, nullptr);
    Event append;
    EXPECT_EQ(WaitForSocketOrEvents(connection->NetworkEvent(), &append, stop, 0), Wake::Timeout);
    append.Set();
    EXPECT_EQ(WaitForSocketOrEvents(connection->NetworkEvent(), &append, stop, 5000), Wake::Append);
    stop.Set();
    EXPECT_EQ(WaitForSocketOrEvents(connection->NetworkEvent(), &append, stop, 5000), Wake::Stop);
    // Data and a stop together: the socket comes first, the stop stays set.
    append.Set();
    stop.Set();
    ASSERT_TRUE(client.Send("x"));
    Sleep(50);
    EXPECT_EQ(WaitForSocketOrEvents(connection->NetworkEvent(), &append, stop, 5000), Wake::Socket);
    connection->TakeEvents();
    EXPECT_EQ(WaitForSocketOrEvents(connection->NetworkEvent(), &append, stop, 5000), Wake::Append);
    EXPECT_EQ(WaitForSocketOrEvents(connection->NetworkEvent(), &append, stop, 5000), Wake::Stop);
}

TEST_F(WinsockTest, ASendToAClientThatStopsReadingGivesUpAfterTheWriteTimeout) {
    Client client(port);
    auto connection = AcceptOne();
    ASSERT_NE(connection, nullptr);
    std::vector<uint8_t> big(64 << 20, 0x55);  // more than both socket buffers hold
    TickClock clock;
    EXPECT_FALSE(connection->Send(big.data(), big.size(), 200, clock));
}

TEST_F(WinsockTest, APortInUseFailsAtBindAndAFreedPortListensAgain) {
    TcpListener second;
    ListenStep step = ListenStep::None;
    // Windows answers WSAEADDRINUSE, Wine 8 WSAEACCES: either way the bind
    // is refused and the port keeps its one owner.
    const uint32_t error = second.Listen(port, &step);
    EXPECT_TRUE(error == WSAEADDRINUSE || error == WSAEACCES) << error;
    EXPECT_EQ(step, ListenStep::Bind);
    EXPECT_FALSE(second.Listening());

    // A served client leaves the port in TIME_WAIT; the next cycle binds.
    {
        Client client(port);
        auto connection = AcceptOne();
        ASSERT_NE(connection, nullptr);
    }
    listener.Close();
    EXPECT_EQ(listener.Listen(port, &step), 0u) << static_cast<int>(step);
}
