/*
 * Turns a numeric address and a port into a filled socket address, trying IPv4 first and IPv6
 * second, with the family and length that go with the form that matched.
 */
#include "server/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

bool ParseListenAddress(const std::string& text, uint16_t port, ListenAddress& out) {
    // inet_pton stops at nothing: a NUL inside the text would cut it.
    if (text.empty() || std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
    ListenAddress result;
    // Both pointers view the same storage; the family set below tells which view holds.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        result.family = AF_INET;
        result.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        result.family = AF_INET6;
        result.length = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    // Assigned only after a match, so a refused text leaves out as it was.
    out = result;
    return true;
}
