#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A socket's address as the group port, uecp-monitor and the tests read and
// write it: one numeric IPv4 or IPv6 address and a port. Reading and
// writing the text is done here, the same on every system, so that an
// address the operator types, an event names and a test compares means one
// thing everywhere; turning it into the system's socket address is
// platform/sockets/portable_socket.h's part.
namespace platform {

struct SocketAddress {
    enum Family { kIPv4, kIPv6 };
    Family family = kIPv4;
    uint8_t bytes[16] = {};  // network order; the first four for IPv4
    uint16_t port = 0;
};

// One numeric address: dotted IPv4 ("192.0.2.7", no leading zeros, which
// some readers take for octal) or IPv6 ("2001:db8::7", "::ffff:192.0.2.7").
// False for anything else: names, a port, brackets, a scope, blanks.
bool ParseAddress(std::string_view text, uint16_t port, SocketAddress& out);

// The address alone: "192.0.2.7", or IPv6 in its short form ("2001:db8::7",
// lower case, the longest run of zero groups as "::", an IPv4 client on an
// IPv6 socket as "::ffff:192.0.2.7").
std::string FormatHost(const SocketAddress& address);

// Address and port: "192.0.2.7:50312", "[2001:db8::7]:50312".
std::string FormatAddress(const SocketAddress& address);

// The reverse of FormatAddress: false for text that is no such peer.
bool ParseAddressAndPort(std::string_view text, SocketAddress& out);

// ::ffff:a.b.c.d, an IPv4 peer as an IPv6 socket sees it.
bool IsMappedIPv4(const SocketAddress& address);

}  // namespace platform
