#pragma once

#include <cstdint>
#include <string>

namespace mqtt {

// Where the broker is: mqtt://host[:port] (plain, 1883 by default) or
// mqtts://host[:port] (TLS, 8883). An IPv6 address is written in brackets.
struct BrokerUrl {
    bool tls = false;
    std::string host;
    uint16_t port = 0;
};

constexpr uint16_t kPlainPort = 1883;
constexpr uint16_t kTlsPort = 8883;

// False for anything else: another scheme, no host, a path, user data in
// the URL (a password belongs in its file), a port outside 1 to 65535.
bool ParseBrokerUrl(const std::string& text, BrokerUrl& url);

// "mqtts://broker.example:8883", as an event names the broker.
std::string ToText(const BrokerUrl& url);

}  // namespace mqtt
