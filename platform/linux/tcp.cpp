#include "platform/tcp.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/errno_status.h"
#include "platform/linux/event_fd.h"
#include "platform/linux/tcp_socket.h"
#include "platform/sockets/portable_socket.h"
#include "platform/win32_error.h"

namespace platform {

namespace {

Status PeerClosed() {
    return Status::Failure(ErrorKind::kClosed, win32::kHandleEof, "the peer closed the connection");
}

// Retries a poll() that a signal cut short and returns what any other poll()
// gave, -1 when it failed. Each wait below says what a failure makes of it:
// the listener's and WaitMany report what was asked for, so that the next
// accept, read or write meets the error; a connection's own Wait reports
// nothing, as when its time ran out.
int PollOnce(pollfd* fds, nfds_t count, int timeoutMs) {
    for (;;) {
        const int r = poll(fds, count, timeoutMs);
        if (r >= 0 || errno != EINTR) return r;
    }
}

class PosixConnection final : public TcpConnection {
public:
    explicit PosixConnection(int fd) : fd(fd) {}
    ~PosixConnection() override { close(fd); }

    Status Receive(char* buffer, size_t capacity, size_t& received) override {
        received = 0;
        for (;;) {
            const ssize_t n = recv(fd, buffer, capacity, 0);
            if (n > 0) {
                received = static_cast<size_t>(n);
                return {};
            }
            if (n == 0) return PeerClosed();
            if (errno == EINTR) continue;
            return FromErrno(errno == EWOULDBLOCK ? EAGAIN : errno, "receive");
        }
    }

    Status Send(const char* data, size_t length, size_t& sent) override {
        sent = 0;
        for (;;) {
            const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
            if (n >= 0) {
                sent = static_cast<size_t>(n);
                if (n > 0 || length == 0) return {};
                return FromErrno(EAGAIN, "send");
            }
            if (errno == EINTR) continue;
            return FromErrno(errno == EWOULDBLOCK ? EAGAIN : errno, "send");
        }
    }

    unsigned Wait(Event& stop, Event* extra, bool wantWritable, int timeoutMs) override {
        pollfd fds[3] = {{fd, static_cast<short>(wantWritable ? POLLIN | POLLOUT : POLLIN), 0},
                         {EventFd(stop), POLLIN, 0},
                         {extra != nullptr ? EventFd(*extra) : -1, POLLIN, 0}};
        const nfds_t count = extra != nullptr ? 3 : 2;
        // Timed out or failed: nothing to report either way.
        if (PollOnce(fds, count, timeoutMs) <= 0) return kWakeNone;
        unsigned reason = kWakeNone;
        if ((fds[0].revents & ~POLLOUT) != 0) reason |= kWakeSocket;
        if ((fds[0].revents & POLLOUT) != 0) reason |= kWakeWritable;
        if (fds[1].revents != 0) reason |= kWakeStop;
        if (count == 3 && fds[2].revents != 0) reason |= kWakeExtra;
        return reason;
    }

    Status UnacknowledgedBytes(size_t& count) override {
        int unsent = 0;
        if (ioctl(fd, SIOCOUTQ, &unsent) != 0) return FromErrno(errno, "count unsent bytes");
        if (unsent < 0) return FromErrno(EINVAL, "count unsent bytes");
        count = static_cast<size_t>(unsent);
        return {};
    }

    std::string PeerAddress() override {
        SocketAddress peer;
        return portable_socket::AddressOf(fd, true, peer) ? FormatAddress(peer) : "";
    }

    int Fd() const { return fd; }

    Status Configure(const ConnectionOptions& options) override {
        Status result;
        auto set = [&](int level, int name, int value) {
            if (setsockopt(fd, level, name, &value, sizeof value) != 0 && result.ok())
                result = FromErrno(errno, "set a socket option");
        };
        if (options.noDelay) set(IPPROTO_TCP, TCP_NODELAY, 1);
        if (options.keepIdleS > 0) {
            set(SOL_SOCKET, SO_KEEPALIVE, 1);
            set(IPPROTO_TCP, TCP_KEEPIDLE, options.keepIdleS);
            set(IPPROTO_TCP, TCP_KEEPINTVL, options.keepIntervalS);
            set(IPPROTO_TCP, TCP_KEEPCNT, options.keepCount);
        }
        if (options.sendBufferBytes > 0) set(SOL_SOCKET, SO_SNDBUF, options.sendBufferBytes);
        return result;
    }

private:
    const int fd;
};

class PosixListener final : public TcpListener {
public:
    ~PosixListener() override { Close(); }

    Status Listen(const SocketAddress& where) override {
        Close();
        const int domain = where.family == SocketAddress::kIPv6 ? AF_INET6 : AF_INET;
        const int s = socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (s < 0) return FromErrno(errno, kListenSocketFailed);
        fd = s;

        // Without it every re-listen after a client left fails while the
        // old connection lingers in TIME_WAIT.
        const int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Fail(kListenOptionsFailed);
        if (domain == AF_INET6) {
            // "::" serves IPv4 clients too, whatever the system's default.
            const int zero = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        }
        const portable_socket::NativeAddress address = portable_socket::ToNative(where);
        if (bind(fd, address.Get(), address.length) != 0) return Fail(kListenBindFailed);
        if (listen(fd, SOMAXCONN) != 0) return Fail(kListenListenFailed);
        return {};
    }

    uint16_t Port() const override {
        if (fd < 0) return 0;
        SocketAddress bound;
        return portable_socket::AddressOf(fd, false, bound) ? bound.port : 0;
    }

    unsigned Wait(Event& stop, int timeoutMs) override {
        pollfd fds[2] = {{fd, POLLIN, 0}, {EventFd(stop), POLLIN, 0}};
        const int r = PollOnce(fds, 2, timeoutMs);
        if (r == 0) return kWakeNone;
        // A failed poll() reports the socket, so that the accept that
        // follows meets the error rather than the caller waiting again.
        if (r < 0) return kWakeSocket;
        unsigned reason = kWakeNone;
        if (fds[0].revents != 0) reason |= kWakeSocket;
        if (fds[1].revents != 0) reason |= kWakeStop;
        return reason;
    }

    int Fd() const { return fd; }

    std::unique_ptr<TcpConnection> Accept() override {
        const int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) return nullptr;
        return std::make_unique<PosixConnection>(client);
    }

private:
    Status Fail(const char* step) {
        Status failed = FromErrno(errno, step);
        Close();
        return failed;
    }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    int fd = -1;
};

}  // namespace

unsigned WaitMany(TcpListener* listener, WaitEntry* entries, size_t count, Event& stop, Event* extra,
                  int timeoutMs) {
    if (count > kMaxWaitEntries) count = kMaxWaitEntries;
    pollfd fds[kMaxWaitEntries + 3];
    nfds_t n = 0;
    fds[n++] = {EventFd(stop), POLLIN, 0};
    fds[n++] = {extra != nullptr ? EventFd(*extra) : -1, POLLIN, 0};
    // poll() passes over a negative descriptor: a listener or a connection
    // that asks for nothing costs no slot of its own in the kernel.
    const auto* posixListener = static_cast<PosixListener*>(listener);
    fds[n++] = {posixListener != nullptr ? posixListener->Fd() : -1, POLLIN, 0};
    for (size_t i = 0; i < count; ++i) {
        entries[i].woken = kWakeNone;
        const short wanted = static_cast<short>((entries[i].readable ? POLLIN : 0) | (entries[i].writable ? POLLOUT : 0));
        // Errors and hang-ups are reported whatever was asked; a connection
        // asking for nothing is left out so that its close waits until the
        // caller is ready for it.
        fds[n++] = {wanted != 0 ? static_cast<PosixConnection*>(entries[i].connection)->Fd() : -1, wanted, 0};
    }
    const int r = PollOnce(fds, n, timeoutMs);
    if (r == 0) return kWakeNone;
    unsigned reason = kWakeNone;
    if (r < 0) {
        // Everything asked for is reported, so that the next step meets the
        // error rather than the caller waiting again.
        for (size_t i = 0; i < count; ++i) {
            entries[i].woken = (entries[i].readable ? kWakeSocket : 0u) | (entries[i].writable ? kWakeWritable : 0u);
            reason |= entries[i].woken;
        }
        return reason | (listener != nullptr ? kWakeAccept : 0u);
    }
    if (fds[0].revents != 0) reason |= kWakeStop;
    if (fds[1].revents != 0) reason |= kWakeExtra;
    if (fds[2].revents != 0) reason |= kWakeAccept;
    for (size_t i = 0; i < count; ++i) {
        const short got = fds[3 + i].revents;
        if (got == 0) continue;
        unsigned woken = kWakeNone;
        if ((got & (POLLIN | POLLERR | POLLHUP)) != 0) woken |= entries[i].readable ? kWakeSocket : 0u;
        if ((got & (POLLOUT | POLLERR | POLLHUP)) != 0 && entries[i].writable) woken |= kWakeWritable;
        entries[i].woken = woken;
        reason |= woken;
    }
    return reason;
}

std::unique_ptr<TcpListener> NewTcpListener() { return std::make_unique<PosixListener>(); }

std::unique_ptr<TcpConnection> AdoptTcpConnection(int fd) { return std::make_unique<PosixConnection>(fd); }

}  // namespace platform
