// A socket address read and written as text, the same on every system, and
// turned into the system's socket address and back.
#include "platform/socket_address.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/sockets/portable_socket.h"

namespace {

using platform::SocketAddress;

// Writes the raw bytes as hex, 8 digits for an IPv4 address and 32 for any other family. The parse
// test can so compare what was stored without going through FormatHost, and an address stored
// under the wrong family fails by its length alone.
std::string Bytes(const SocketAddress& a) {
    std::string s;
    // Two hex digits and the closing NUL need three of these four bytes.
    char b[4];
    for (int i = 0; i < (a.family == SocketAddress::kIPv4 ? 4 : 16); ++i) {
        std::snprintf(b, sizeof b, "%02x", a.bytes[i]);
        s += b;
    }
    return s;
}

TEST(SocketAddress, ReadsOneNumericAddressAndNothingElse) {
    const struct {
        std::string text;
        const char* bytes;  // null: refused
    } cases[] = {
        {"0.0.0.0", "00000000"},
        {"192.0.2.255", "c00002ff"},
        {"::", "00000000000000000000000000000000"},
        {"::1", "00000000000000000000000000000001"},
        {"2001:DB8::7", "20010db8000000000000000000000007"},
        {"1::", "00010000000000000000000000000000"},
        {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
        {"1:2:3:4:5:6::8", "00010002000300040005000600000008"},
        {"::ffff:192.0.2.9", "00000000000000000000ffffc0000209"},
        {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
        {"0001:0db8::0", "00010db8000000000000000000000000"},
        // Refused: names, ports, brackets, scopes, blanks, octal-looking
        // parts, too many or too few parts, a NUL.
        {"", nullptr},
        {"localhost", nullptr},
        {"127.0.0.1:6666", nullptr},
        {"[::1]", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.0.0.1", nullptr},
        {"01.2.3.4", nullptr},
        {"1.2.3.0004", nullptr},
        {" 127.0.0.1", nullptr},
        {"127.0.0.1 ", nullptr},
        {"fe80::1%lo", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7::8", nullptr},
        {"1::2::3", nullptr},
        {":1::", nullptr},
        {"1::2:", nullptr},
        {":::", nullptr},
        {"12345::", nullptr},
        {"::g", nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"::1.2.3.4:5", nullptr},
        {"::256.1.1.1", nullptr},
        {std::string("127.0.0.1\0x", 11), nullptr},
    };
    for (const auto& c : cases) {
        SocketAddress a;
        // 99 differs from the 6666 handed to ParseAddress, so a refused text that still wrote the
        // port shows up below.
        a.port = 99;
        const bool ok = platform::ParseAddress(c.text, 6666, a);
        EXPECT_EQ(ok, c.bytes != nullptr) << c.text;
        if (!ok) {
            EXPECT_EQ(a.port, 99) << c.text << ": a refused text changed the address";
            continue;
        }
        EXPECT_EQ(Bytes(a), c.bytes) << c.text;
        EXPECT_EQ(a.port, 6666) << c.text;
    }
}

TEST(SocketAddress, WritesTheShortFormAndReadsItBack) {
    // Each row gives the text read, the host alone and the host with port 50312. IPv6 hosts go in
    // brackets there, since the colon before the port could not be told from those in the address.
    const struct {
        const char* in;
        const char* host;
        const char* withPort;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", "192.0.2.7:50312"},
        {"0.0.0.0", "0.0.0.0", "0.0.0.0:50312"},
        {"::", "::", "[::]:50312"},
        {"::1", "::1", "[::1]:50312"},
        {"2001:0DB8:0:0:0:0:0:7", "2001:db8::7", "[2001:db8::7]:50312"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1",
         "[2001:db8:0:1:1:1:1:1]:50312"},                                  // one zero stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "[2001:0:0:1::1]:50312"},  // the longer run
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1",
         "[2001:db8::1:0:0:1]:50312"},  // the first of equals
        {"1:0:0:0:0:0:0:0", "1::", "[1::]:50312"},
        {"::ffff:192.0.2.9", "::ffff:192.0.2.9", "[::ffff:192.0.2.9]:50312"},
    };
    for (const auto& c : cases) {
        SocketAddress a;
        ASSERT_TRUE(platform::ParseAddress(c.in, 50312, a)) << c.in;
        EXPECT_EQ(platform::FormatHost(a), c.host) << c.in;
        EXPECT_EQ(platform::FormatAddress(a), c.withPort) << c.in;
        // The way back goes through the text with the port. Writing the result once more must give
        // the same text, so the short form loses neither address nor port.
        SocketAddress back;
        ASSERT_TRUE(platform::ParseAddressAndPort(platform::FormatAddress(a), back)) << c.withPort;
        EXPECT_EQ(platform::FormatAddress(back), c.withPort);
    }
    // Each text breaks one rule of host and port: the port must be there, be digits only, have no
    // leading zero and be at most 65535; brackets belong to IPv6 and are required for it; the host
    // must be numeric.
    for (const char* text :
         {"192.0.2.7", "192.0.2.7:", "192.0.2.7:65536", "192.0.2.7:-1", "192.0.2.7:080",
          "[192.0.2.7]:1", "::1:80", "[::1]", "[::1]80", "[::1]:x", "host:80", ""}) {
        SocketAddress a;
        EXPECT_FALSE(platform::ParseAddressAndPort(text, a)) << text;
    }
}

TEST(SocketAddress, TheSystemsAddressCarriesTheSameAddressAndPort) {
    for (const char* text : {"192.0.2.7", "2001:db8::7", "::ffff:127.0.0.1"}) {
        SocketAddress a;
        ASSERT_TRUE(platform::ParseAddress(text, 6666, a));
        // The address goes to the system's form and back. The mapped address is in the list to
        // show that it comes back as IPv6 and not as plain 127.0.0.1.
        const portable_socket::NativeAddress native = portable_socket::ToNative(a);
        SocketAddress back;
        ASSERT_TRUE(
            portable_socket::FromNative(native.Get(), static_cast<size_t>(native.length), back))
            << text;
        EXPECT_EQ(platform::FormatAddress(back), platform::FormatAddress(a));
        // Two bytes are too few for an IPv4 or an IPv6 socket address, so FromNative must go by
        // the length it is given and not only by the family in the structure.
        EXPECT_FALSE(portable_socket::FromNative(native.Get(), 2, back))
            << "a cut address is refused";
    }
}

TEST(SocketAddress, AConnectedSocketNamesBothEnds) {
    ASSERT_TRUE(portable_socket::Start());
    SocketAddress loopback;
    // Port 0 lets the system pick a free port at bind, so the test does not collide with a program
    // that already holds a fixed one.
    ASSERT_TRUE(platform::ParseAddress("127.0.0.1", 0, loopback));
    const portable_socket::NativeAddress bindTo = portable_socket::ToNative(loopback);
    const portable_socket::Handle listening =
        portable_socket::Open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listening, portable_socket::kInvalid);
    ASSERT_EQ(bind(listening, bindTo.Get(), bindTo.length), 0);
    // The socket must listen before Connect below. No accept is needed: the system completes the
    // connection and keeps it in the backlog, which is enough for both ends to have names.
    ASSERT_EQ(listen(listening, 1), 0);
    SocketAddress bound;
    // The flag selects the end: false asks for the socket's own address, true for the peer's. Only
    // here does the port chosen by bind become known.
    ASSERT_TRUE(portable_socket::AddressOf(listening, false, bound));
    EXPECT_EQ(platform::FormatHost(bound), "127.0.0.1");
    ASSERT_NE(bound.port, 0);

    int error = 0;
    const portable_socket::Handle client = portable_socket::Connect(bound, 0, error);
    ASSERT_NE(client, portable_socket::kInvalid) << portable_socket::ErrorText(error);
    SocketAddress peer, own;
    ASSERT_TRUE(portable_socket::AddressOf(client, true, peer));
    ASSERT_TRUE(portable_socket::AddressOf(client, false, own));
    EXPECT_EQ(platform::FormatAddress(peer), platform::FormatAddress(bound));
    // Only the host is compared, as the client's own port is picked by the system.
    EXPECT_EQ(platform::FormatHost(own), "127.0.0.1");
    portable_socket::Close(client);
    portable_socket::Close(listening);
}

}  // namespace
