/*
 * Splits a broker address into TLS flag, host and port, and writes one back as text.
 * ParseBrokerUrl fills a local BrokerUrl and assigns the caller's only at the end, so a refused
 * text leaves it unchanged. Port 0 means "not given" until the scheme's default replaces it, which
 * works because ParsePortText refuses a written 0.
 */
#include "mqtt/broker_url.h"

#include "platform/ascii.h"

namespace mqtt {

namespace {

bool ParsePortText(const std::string& text, uint16_t& port) {
    // Five digits at most keep value below 100000, so it cannot overflow. Leading zeros count as
    // digits: "01883" passes, "001883" does not.
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// '@' and '/' are not in the set, which is how user data or a path left in the host gets refused.
bool HostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

bool ParseBrokerUrl(const std::string& text, BrokerUrl& url) {
    BrokerUrl parsed;
    std::string rest;
    if (platform::StartsWithNoCase(text, "mqtt://")) {
        rest = text.substr(7);
    } else if (platform::StartsWithNoCase(text, "mqtts://")) {
        parsed.tls = true;
        rest = text.substr(8);
    } else {
        return false;
    }
    // A trailing slash is what a copied URL often has; anything after it is
    // no part of a broker's address.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        // close == 1 is the empty host "[]".
        if (close == std::string::npos || close == 1) return false;
        parsed.host = rest.substr(1, close - 1);
        for (char c : parsed.host)
            if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                  (c >= 'A' && c <= 'F')))
                return false;
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            portText = after.substr(1);
            if (!ParsePortText(portText, parsed.port)) return false;
        }
    } else {
        // Without a colon, substr takes all of rest. An IPv6 address without brackets fails here,
        // as the text after its first colon holds another one and is no port.
        const size_t colon = rest.find(':');
        parsed.host = rest.substr(0, colon);
        if (colon != std::string::npos && !ParsePortText(rest.substr(colon + 1), parsed.port))
            return false;
        if (parsed.host.empty()) return false;
        for (char c : parsed.host)
            if (!HostCharacter(c)) return false;
    }
    if (parsed.port == 0) parsed.port = parsed.tls ? kTlsPort : kPlainPort;
    url = parsed;
    return true;
}

std::string ToText(const BrokerUrl& url) {
    // Only a bracketed host can contain a colon, so a colon means the brackets are needed to keep
    // the port apart.
    const bool v6 = url.host.find(':') != std::string::npos;
    return std::string(url.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + url.host +
           (v6 ? "]" : "") + ":" + std::to_string(url.port);
}

}  // namespace mqtt
