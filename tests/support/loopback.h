#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/clock.h"

// Small helpers for tests that talk to a server over loopback.
namespace loopback {

// A blocking client socket connected to 127.0.0.1:port, or -1.
inline int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on an ephemeral loopback-and-wildcard port, for tests
// that need a port in use. Returns the fd; port receives the number.
inline int OccupyPort(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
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

// True when the peer has closed (or reset) fd within timeoutMs.
inline bool PeerClosed(int fd, int timeoutMs = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Number of open descriptors of this process.
inline int OpenDescriptorCount() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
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
