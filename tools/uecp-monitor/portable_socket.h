#pragma once

// The few client-socket calls uecp-monitor and the tests make, alike on
// BSD sockets and on Winsock: a socket is an int descriptor on Linux and a
// SOCKET on Windows, errors come from errno or WSAGetLastError, and a send
// to a closed peer must fail rather than raise SIGPIPE.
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
#include <string>

namespace portable_socket {

#ifdef _WIN32
using Handle = SOCKET;
constexpr Handle kInvalid = INVALID_SOCKET;
#else
using Handle = int;
constexpr Handle kInvalid = -1;
#endif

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

}  // namespace portable_socket
