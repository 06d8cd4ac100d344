#pragma once

#include <sys/socket.h>

#include <string>

// The address the group port binds to, as the operator writes it: an IPv4
// address ("0.0.0.0", the default, is every IPv4 interface) or an IPv6 one
// ("::" is every interface, IPv4 included through mapped addresses).
struct ListenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
};

// False for anything but one numeric address (no names, no port, no scope).
bool ParseListenAddress(const std::string& text, uint16_t port, ListenAddress& out);

// The default, every IPv4 interface.
constexpr const char* kDefaultListenAddress = "0.0.0.0";
