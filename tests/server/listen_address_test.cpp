// Where the group port listens, and what happens when its thread fails.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/win32_error.h"
#include "platform/tcp.h"
#include "server/tcp_server_thread.h"
#include "tests/support/loopback.h"

namespace {

constexpr auto kV4 = platform::SocketAddress::kIPv4;
constexpr auto kV6 = platform::SocketAddress::kIPv6;

TEST(ListenAddress, OnlyOneNumericAddressIsTaken) {
    const struct {
        std::string text;
        bool ok;
        platform::SocketAddress::Family family;
    } cases[] = {
        {"0.0.0.0", true, kV4},      {"127.0.0.1", true, kV4},
        {"::", true, kV6},           {"::1", true, kV6},
        {"fe80::1", true, kV6},      {"", false, kV4},
        {"localhost", false, kV4},   {"127.0.0.1:6666", false, kV4},
        {"[::1]", false, kV4},       {"1.2.3", false, kV4},
        {"256.0.0.1", false, kV4},   {" 127.0.0.1", false, kV4},
        {"fe80::1%lo", false, kV4},  {std::string("127.0.0.1\0x", 11), false, kV4},
    };
    for (const auto& c : cases) {
        platform::SocketAddress a;
        EXPECT_EQ(platform::ParseAddress(c.text, 6666, a), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(a.family, c.family) << c.text;
        EXPECT_EQ(a.port, 6666) << c.text;
    }
}

// A connection that is refused at once or accepted; the server keeps no
// client long (the script returns at once).
bool Connects(const char* address, uint16_t port) {
    int error = 0;
    const loopback::Socket fd = portable_socket::Connect(loopback::Address(port, address), 0, error);
    if (fd == loopback::kNoSocket) return false;
    loopback::Close(fd);
    return true;
}

bool HaveIpv6Loopback() {
    const loopback::Socket fd = portable_socket::Open(AF_INET6, SOCK_STREAM, 0);
    if (fd == loopback::kNoSocket) return false;
    const portable_socket::NativeAddress a = portable_socket::ToNative(loopback::Address(0, "::1"));
    const bool ok = bind(fd, a.Get(), a.length) == 0;
    loopback::Close(fd);
    return ok;
}

class QuietServer final : public TcpServerThread {
public:
    explicit QuietServer(Clock& c) : TcpServerThread(c) {}
    ~QuietServer() override { Stop(); }

    std::function<void()> onConnect;
    std::atomic<uint32_t> failedWith{0};
    std::string failureText;

protected:
    void OnClientConnected(ClientConnection&) override {
        if (onConnect) onConnect();
    }
    void OnThreadFailed(const platform::Status& why) override {
        failureText = why.Message();
        failedWith = why.ReportedCode();
    }
};

uint16_t StartOn(QuietServer& s, const std::string& address) {
    EXPECT_TRUE(s.SetListenAddress(address)) << address;
    s.Start(0);
    EXPECT_TRUE(loopback::WaitFor([&] { return s.ListeningPort() != 0; }));
    return s.ListeningPort();
}

TEST(ListenAddress, TheServerBindsTheGivenAddressOnly) {
    MonotonicClock clock;
    {
        QuietServer s(clock);
        const uint16_t port = StartOn(s, "127.0.0.2");
        EXPECT_FALSE(Connects("127.0.0.1", port));
        EXPECT_TRUE(Connects("127.0.0.2", port));
    }
    {
        QuietServer s(clock);
        const uint16_t port = StartOn(s, platform::kDefaultListenAddress);
        EXPECT_TRUE(Connects("127.0.0.1", port));
        EXPECT_TRUE(Connects("127.0.0.2", port));
    }
    QuietServer s(clock);
    EXPECT_FALSE(s.SetListenAddress("localhost"));
    EXPECT_EQ(s.GetListenAddress(), platform::kDefaultListenAddress);  // unchanged
}

TEST(ListenAddress, TheIpv6WildcardServesBothFamilies) {
    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    MonotonicClock clock;
    {
        QuietServer s(clock);
        const uint16_t port = StartOn(s, "::");
        EXPECT_TRUE(Connects("::1", port));
        EXPECT_TRUE(Connects("127.0.0.1", port));
    }
    QuietServer s(clock);
    const uint16_t port = StartOn(s, "::1");
    EXPECT_TRUE(Connects("::1", port));
    // The kernel may give the same port number to an IPv4 listener of
    // another program (the trees of one test run run this test at once):
    // the IPv4 port must be free for a bind of our own, which it would not
    // be if the server had taken it.
    const loopback::Socket guard = portable_socket::Open(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(guard, loopback::kNoSocket);
    const portable_socket::NativeAddress v4 = portable_socket::ToNative(loopback::Address(port));
    const bool taken = bind(guard, v4.Get(), v4.length) != 0;
    loopback::Close(guard);
    if (taken) {
        // Ours or another program's: only ours goes when the server stops.
        s.Stop();
        const loopback::Socket again = portable_socket::Open(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(again, loopback::kNoSocket);
        const bool stillTaken = bind(again, v4.Get(), v4.length) != 0;
        loopback::Close(again);
        EXPECT_TRUE(stillTaken) << "the server on ::1 also took 127.0.0.1:" << port;
    }
}

// Before, an exception leaving the connection ended the process through
// std::terminate; now the thread reports it and ends on its own.
TEST(ServerThreadFailure, AnExceptionEndsTheThreadWithACodeAndText) {
    MonotonicClock clock;
    const struct {
        std::function<void()> thrower;
        uint32_t code;
        std::string text;
    } cases[] = {
        {[] { throw std::bad_alloc(); }, win32::kNotEnoughMemory, "out of memory"},
        {[] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
         win32::FromErrno(EAGAIN), "unexpected error: thread"},
        {[] { throw std::runtime_error("odd"); }, win32::kGenFailure, "unexpected error: odd"},
        {[] { throw 42; }, win32::kGenFailure, "unexpected error of an unknown kind"},
    };
    for (const auto& c : cases) {
        QuietServer s(clock);
        s.onConnect = c.thrower;
        const uint16_t port = StartOn(s, "127.0.0.1");
        const loopback::Socket client = loopback::Connect(port);
        ASSERT_NE(client, loopback::kNoSocket);
        ASSERT_TRUE(loopback::WaitFor([&] { return s.failedWith.load() != 0; })) << c.text;
        EXPECT_EQ(s.failedWith.load(), c.code);
        EXPECT_EQ(s.failureText.substr(0, c.text.size()), c.text);
        EXPECT_TRUE(loopback::PeerClosed(client));
        loopback::Close(client);
    }
}

}  // namespace
