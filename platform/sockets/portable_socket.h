#pragma once

// The socket calls BSD sockets and Winsock share, written once: the group
// port's sockets, uecp-monitor and the tests turn a SocketAddress into the
// system's socket address and back here, and make their few client calls.
// A socket is an int descriptor on Linux and a SOCKET on Windows, errors
// come from errno or WSAGetLastError, and a send to a closed peer must fail
// rather than raise SIGPIPE; only those differences are told apart.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h makes SendMessage a macro; the group port client has a method
// of that name.
#undef SendMessage
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/socket_address.h"

namespace portable_socket {

#ifdef _WIN32
using Handle = SOCKET;
constexpr Handle kInvalid = INVALID_SOCKET;
using AddressLength = int;
#else
using Handle = int;
constexpr Handle kInvalid = -1;
using AddressLength = socklen_t;
#endif

// A system socket address made from a SocketAddress, for bind and connect.
struct NativeAddress {
    sockaddr_storage storage{};
    AddressLength length = 0;
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline NativeAddress ToNative(const platform::SocketAddress& a) {
    NativeAddress n;
    if (a.family == platform::SocketAddress::kIPv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&n.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(a.port);
        std::memcpy(&v6->sin6_addr, a.bytes, sizeof v6->sin6_addr);
        n.length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&n.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(a.port);
        std::memcpy(&v4->sin_addr, a.bytes, sizeof v4->sin_addr);
        n.length = sizeof *v4;
    }
    return n;
}

// False for a family other than IPv4 and IPv6 or a short address.
inline bool FromNative(const sockaddr* native, size_t length, platform::SocketAddress& out) {
    platform::SocketAddress a;
    if (native->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(native);
        a.family = platform::SocketAddress::kIPv4;
        a.port = ntohs(v4->sin_port);
        std::memcpy(a.bytes, &v4->sin_addr, sizeof v4->sin_addr);
    } else if (native->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(native);
        a.family = platform::SocketAddress::kIPv6;
        a.port = ntohs(v6->sin6_port);
        std::memcpy(a.bytes, &v6->sin6_addr, sizeof v6->sin6_addr);
    } else {
        return false;
    }
    out = a;
    return true;
}

// The address of the peer (peer) or of the socket itself; false when the
// system cannot tell.
inline bool AddressOf(Handle s, bool peer, platform::SocketAddress& out) {
    sockaddr_storage native{};
    AddressLength length = sizeof native;
    auto* a = reinterpret_cast<sockaddr*>(&native);
    if ((peer ? getpeername(s, a, &length) : getsockname(s, a, &length)) != 0) return false;
    return FromNative(a, static_cast<size_t>(length), out);
}

// Winsock for the rest of the process; nothing to do on Linux. False when
// the system has no sockets to give.
inline bool Start() {
#ifdef _WIN32
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return started == 0;
#else
    return true;
#endif
}

// A new socket, not inherited by child processes; kInvalid on failure.
inline Handle Open(int family, int type, int protocol) {
    if (!Start()) return kInvalid;
#ifdef _WIN32
    return WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return socket(family, type | SOCK_CLOEXEC, protocol);
#endif
}

inline void Close(Handle s) {
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
}

// The code of the last failed socket call of this thread.
inline int LastError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

// A call cut short by a signal, to be made again.
inline bool Interrupted(int code) {
#ifdef _WIN32
    return code == WSAEINTR;
#else
    return code == EINTR;
#endif
}

inline bool ConnectionReset(int code) {
#ifdef _WIN32
    return code == WSAECONNRESET || code == WSAECONNABORTED;
#else
    return code == ECONNRESET;
#endif
}

// The system's text for a code of LastError().
inline std::string ErrorText(int code) {
#ifdef _WIN32
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
#else
    return std::strerror(code);
#endif
}

// The system's text for a code getaddrinfo returned.
inline std::string ResolveErrorText(int code) {
#ifdef _WIN32
    // The wide gai_strerror is the one UNICODE builds name by default.
    return gai_strerrorA(code);
#else
    return gai_strerror(code);
#endif
}

// 1 when s has bytes or a close to read, 0 after timeoutMs (negative: no
// limit), -1 on failure (LastError() tells).
inline int WaitReadable(Handle s, int timeoutMs) {
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    const int r = WSAPoll(&p, 1, timeoutMs);
#else
    pollfd p{s, POLLIN, 0};
    const int r = poll(&p, 1, timeoutMs);
#endif
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Bytes handed over (maybe fewer than length), or -1; never a signal.
inline long Send(Handle s, const void* data, size_t length) {
#ifdef _WIN32
    const int asked = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    return send(s, static_cast<const char*>(data), asked, 0);
#else
    return static_cast<long>(send(s, data, length, MSG_NOSIGNAL));
#endif
}

// Bytes received, 0 when the peer closed, -1 on failure. peek leaves them
// waiting.
inline long Receive(Handle s, void* buffer, size_t capacity, bool peek = false) {
#ifdef _WIN32
    const int asked = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
    return recv(s, static_cast<char*>(buffer), asked, peek ? MSG_PEEK : 0);
#else
    return static_cast<long>(recv(s, buffer, capacity, peek ? MSG_PEEK : 0));
#endif
}

// Ends both directions; a thread blocked on the socket returns.
inline void ShutDown(Handle s) {
#ifdef _WIN32
    shutdown(s, SD_BOTH);
#else
    shutdown(s, SHUT_RDWR);
#endif
}

// An integer socket option; false when the system refused it.
inline bool SetOption(Handle s, int level, int name, int value) {
    return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// A blocking TCP socket connected to the address, or kInvalid with the
// system's code in error. A receiveBufferBytes above 0 is set before the
// connect, so that the window the peer sees follows it.
inline Handle Connect(const platform::SocketAddress& to, int receiveBufferBytes, int& error) {
    const NativeAddress native = ToNative(to);
    const Handle s = Open(native.storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == kInvalid) {
        error = LastError();
        return kInvalid;
    }
    if (receiveBufferBytes > 0) SetOption(s, SOL_SOCKET, SO_RCVBUF, receiveBufferBytes);
    if (connect(s, native.Get(), native.length) != 0) {
        error = LastError();
        Close(s);
        return kInvalid;
    }
    error = 0;
    return s;
}

}  // namespace portable_socket
