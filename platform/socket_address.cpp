/*
 * Converts numeric IPv4 and IPv6 text to address bytes and back with its own parsers and writers,
 * keeping no state between calls. ParseAddressAndPort splits off and checks the port, then hands
 * the host to ParseAddress, which tries the dotted form first and the colon form second. Both
 * build a local result and assign the caller's address only on success. In the other direction,
 * FormatAddress adds the port, and brackets for IPv6, to the text FormatHost makes.
 */
#include "platform/socket_address.h"

#include <cstring>

namespace platform {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal parts of 0 to 255, each without a leading zero.
bool ParseDotted(std::string_view text, uint8_t* out) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const size_t start = at;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less, so it cannot overflow before the
        // range check.
        while (at < text.size() && IsDigit(text[at]) && at - start < 3)
            value = value * 10 + unsigned(text[at++] - '0');
        const size_t digits = at - start;
        // A single "0" passes, while "07" is refused although its value would fit.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        if (at < text.size() && IsDigit(text[at])) return false;  // a fourth digit
        // Parts are stored as they are read, so a later failure leaves the earlier ones in out.
        out[part] = static_cast<uint8_t>(value);
    }
    return at == text.size();
}

// Groups of one to four hex digits split by ':', at most one "::" standing
// for one or more zero groups, and dotted IPv4 in place of the last two.
bool ParseColons(std::string_view text, uint8_t* out) {
    uint8_t bytes[16] = {};
    size_t filled = 0;  // bytes written
    int gap = -1;       // where "::" stands, in bytes
    size_t at = 0;
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        at = 2;
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    while (at < text.size()) {
        const size_t start = at;
        unsigned value = 0;
        while (at < text.size() && HexValue(text[at]) >= 0 && at - start < 4)
            value = value * 16 + unsigned(HexValue(text[at++]));
        if (at < text.size() && text[at] == '.') {
            // The dotted tail: it must end the text and fit.
            if (filled + 4 > 16 || !ParseDotted(text.substr(start), bytes + filled)) return false;
            filled += 4;
            at = text.size();
            break;
        }
        // An empty group ends here too: in "1:::2" the third ':' stands where a digit must be.
        if (at == start || filled + 2 > 16) return false;
        if (at < text.size() && HexValue(text[at]) >= 0) return false;  // a fifth digit
        bytes[filled++] = static_cast<uint8_t>(value >> 8);
        bytes[filled++] = static_cast<uint8_t>(value);
        if (at == text.size()) break;
        if (text[at] != ':') return false;
        ++at;
        if (at < text.size() && text[at] == ':') {
            if (gap >= 0) return false;
            gap = static_cast<int>(filled);
            ++at;
        } else if (at == text.size()) {
            return false;  // a lone ':' at the end
        }
    }
    if (gap < 0) {
        if (filled != 16) return false;
    } else {
        // The groups after the gap move to the end and the hole is zeroed. For "2001:db8::7",
        // filled is 6 and gap is 4, so tail is 2: bytes 4-5 go to 14-15 and bytes 4-13 become
        // zero. Source and target can overlap when the gap is short, hence memmove.
        if (filled == 16) return false;  // "::" must stand for a group at least
        const size_t tail = filled - static_cast<size_t>(gap);
        std::memmove(bytes + 16 - tail, bytes + gap, tail);
        std::memset(bytes + gap, 0, 16 - tail - static_cast<size_t>(gap));
    }
    std::memcpy(out, bytes, 16);
    return true;
}

std::string Dotted(const uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

std::string Hex(unsigned value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    // Leading zeros are skipped until a digit has been written, but the last digit is always
    // written: 0x0db8 gives "db8" and 0 gives "0".
    for (int shift = 12; shift >= 0; shift -= 4)
        if (!s.empty() || (value >> shift) != 0 || shift == 0) s += kDigits[(value >> shift) & 0xF];
    return s;
}

}  // namespace

bool ParseAddress(std::string_view text, uint16_t port, SocketAddress& out) {
    SocketAddress result;
    result.port = port;
    // A failed dotted try may leave bytes behind, as "1::2" does with its first part; ParseColons
    // overwrites all 16 when it succeeds.
    if (ParseDotted(text, result.bytes)) {
        result.family = SocketAddress::kIPv4;
    } else if (text.find(':') != std::string_view::npos && ParseColons(text, result.bytes)) {
        result.family = SocketAddress::kIPv6;
    } else {
        return false;
    }
    out = result;
    return true;
}

bool IsMappedIPv4(const SocketAddress& a) {
    return a.family == SocketAddress::kIPv6 &&
           std::memcmp(a.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::string FormatHost(const SocketAddress& a) {
    if (a.family == SocketAddress::kIPv4) return Dotted(a.bytes);
    if (IsMappedIPv4(a)) return "::ffff:" + Dotted(a.bytes + 12);
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = unsigned(a.bytes[2 * i] << 8) | a.bytes[2 * i + 1];
    // The longest run of two or more zero groups, the first of equals.
    int best = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Starting from a length of 1 keeps a lone zero group written as "0", and the strict
        // comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:7 becomes
        // "2001:db8::1:0:0:7". Without such a run best stays -1 and matches no group.
        if (j - i > bestLength) best = i, bestLength = j - i;
        i = j > i ? j : i + 1;
    }
    std::string s;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            s += "::";
            // One less than the run, because the loop's own increment steps over the last zero
            // group.
            i += bestLength - 1;
            continue;
        }
        // No separator after "::", which already ends in a colon.
        if (!s.empty() && s.back() != ':') s += ':';
        s += Hex(groups[i]);
    }
    return s;
}

std::string FormatAddress(const SocketAddress& a) {
    const std::string host = FormatHost(a);
    const std::string port = std::to_string(a.port);
    return a.family == SocketAddress::kIPv6 ? "[" + host + "]:" + port : host + ":" + port;
}

bool ParseAddressAndPort(std::string_view text, SocketAddress& out) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find(':') == std::string_view::npos) return false;  // brackets hold IPv6 only
    } else {
        // Splitting at the first colon makes IPv6 without brackets fail: "::1" leaves an empty
        // host.
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits bound the value to 99999, so the sum below cannot overflow before it is
    // compared with 65535.
    if (port.empty() || port.size() > 5 || (port.size() > 1 && port[0] == '0')) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (!IsDigit(c)) return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return false;
    SocketAddress result;
    if (!ParseAddress(host, static_cast<uint16_t>(value), result)) return false;
    if (text.front() != '[' && result.family != SocketAddress::kIPv4) return false;
    out = result;
    return true;
}

}  // namespace platform
