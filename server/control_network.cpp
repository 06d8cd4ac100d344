/*
 * Tests whether a peer's address lies in a configured network: Parse stores an address and a count
 * of leading bits, and Contains parses the peer's text and has PrefixMatches compare that many
 * bits.
 */
#include "server/control_network.h"

#include <cstring>

namespace {

bool PrefixMatches(const uint8_t* a, const uint8_t* b, int bits) {
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    const int rest = bits % 8;
    // A full-length prefix has to end here: with 32 bits, whole is 4, one past the last byte of an
    // IPv4 address.
    if (rest == 0) return true;
    // For 20 bits, whole is 2 and rest is 4, so the mask 0xF0 compares the upper half of the third
    // byte.
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool ControlNetwork::Parse(const std::string& text, ControlNetwork& out) {
    const size_t slash = text.find('/');
    ControlNetwork result;
    if (!platform::ParseAddress(text.substr(0, slash), 0, result.network)) return false;
    const int most = result.network.family == platform::SocketAddress::kIPv4 ? 32 : 128;
    result.prefix = most;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        // Three digits at most keep value below 1000, far from overflow.
        if (digits.empty() || digits.size() > 3) return false;
        int value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > most) return false;
        result.prefix = value;
    }
    out = result;
    return true;
}

bool ControlNetwork::Contains(const std::string& peer) const {
    platform::SocketAddress address;
    if (!platform::ParseAddressAndPort(peer, address)) return false;
    if (address.family == network.family) return PrefixMatches(address.bytes, network.bytes, prefix);
    // ::ffff:a.b.c.d is the IPv4 client a.b.c.d.
    if (network.family != platform::SocketAddress::kIPv4 || !platform::IsMappedIPv4(address)) return false;
    return PrefixMatches(address.bytes + 12, network.bytes, prefix);
}
