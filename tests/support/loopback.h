#pragma once

#include "platform/sockets/portable_socket.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/clock.h"

// Small helpers for tests that talk to a server over loopback.
namespace loopback {

// A client socket: a descriptor on Linux, a SOCKET on Windows.
using Socket = portable_socket::Handle;
constexpr Socket kNoSocket = portable_socket::kInvalid;
inline void Close(Socket s) { portable_socket::Close(s); }

// 127.0.0.1 (or ::1) with a port.
inline platform::SocketAddress Address(uint16_t port, const char* host = "127.0.0.1") {
    platform::SocketAddress a;
    platform::ParseAddress(host, port, a);
    return a;
}

// A blocking client socket connected to 127.0.0.1:port, or kNoSocket. A
// small receiveBufferBytes (set before the connect, so the window follows)
// makes a client whose socket fills soon once it stops reading.
inline Socket Connect(uint16_t port, int receiveBufferBytes = 0) {
    int error = 0;
    return portable_socket::Connect(Address(port), receiveBufferBytes, error);
}

// A listening socket on an ephemeral wildcard port, for tests that need a
// port in use. Returns the socket; port receives the number.
inline Socket OccupyPort(uint16_t& port) {
    const Socket s = portable_socket::Open(AF_INET, SOCK_STREAM, 0);
    const portable_socket::NativeAddress any = portable_socket::ToNative(Address(0, "0.0.0.0"));
    bind(s, any.Get(), any.length);
    listen(s, 1);
    platform::SocketAddress bound;
    port = portable_socket::AddressOf(s, false, bound) ? bound.port : 0;
    return s;
}

// Receives exactly length bytes from a blocking socket; false when the peer
// closed or the socket failed first.
inline bool ReceiveExactly(Socket s, char* buffer, size_t length) {
    while (length > 0) {
        const long n = portable_socket::Receive(s, buffer, length);
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Polls cond every millisecond for up to timeoutMs of real time.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True when the peer has closed (or reset) s within timeoutMs.
inline bool PeerClosed(Socket s, int timeoutMs = 5000) {
    if (portable_socket::WaitReadable(s, timeoutMs) != 1) return false;
    char c;
    const long n = portable_socket::Receive(s, &c, 1, true);
    return n == 0 || (n < 0 && portable_socket::ConnectionReset(portable_socket::LastError()));
}

// Bytes that have arrived on s and wait to be read.
inline long PendingBytes(Socket s) {
#ifdef _WIN32
    u_long n = 0;
    return ioctlsocket(s, FIONREAD, &n) == 0 ? static_cast<long>(n) : -1;
#else
    int n = 0;
    return ioctl(s, FIONREAD, &n) == 0 ? n : -1;
#endif
}

// Waits until nothing more arrives on s for quietMs (a sender that has
// filled the receiver's window), for at most timeoutMs; false on time-out.
inline bool WaitUntilNothingArrives(Socket s, int quietMs, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    long last = PendingBytes(s);
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        const long pending = PendingBytes(s);
        if (pending != last) {
            last = pending;
            since = now;
        } else if (now - since >= std::chrono::milliseconds(quietMs)) {
            return true;
        }
        if (now > end) return false;
    }
}

// Number of open descriptors (handles on Windows) of this process.
inline int OpenDescriptorCount() {
#ifdef _WIN32
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return static_cast<int>(n);
#else
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
#endif
}

}  // namespace loopback

// The real monotonic tick counter moved by an offset, so a test can run real
// waits with the counter starting just before its 32-bit wrap.
class ShiftedClock final : public Clock {
public:
    explicit ShiftedClock(uint32_t startAt) : offset(startAt - base.TickCount()) {}
    uint32_t TickCount() override { return base.TickCount() + offset; }
    void SleepMs(uint32_t ms) override { base.SleepMs(ms); }

private:
    MonotonicClock base;
    uint32_t offset;
};
