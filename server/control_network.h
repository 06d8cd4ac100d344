#pragma once

#include <string>

#include "platform/socket_address.h"

// The network whose clients may control the receiver, as the operator
// writes it: a numeric address alone ("192.0.2.7", "2001:db8::7": that host)
// or with a prefix length ("192.0.2.0/24", "2001:db8::/32"). An IPv4
// network also takes IPv4 clients that reach an IPv6 listener as mapped
// addresses (::ffff:192.0.2.7).
class ControlNetwork {
public:
    // False for anything else (names, ports, a prefix longer than the
    // address, signs or blanks); out is then unchanged.
    static bool Parse(const std::string& text, ControlNetwork& out);
    // A peer as ClientConnection::Address gives it ("192.0.2.7:50312",
    // "[2001:db8::7]:50312"); false for text that is no such peer.
    bool Contains(const std::string& peer) const;

private:
    platform::SocketAddress network;
    int prefix = 0;
};
