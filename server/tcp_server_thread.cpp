#include "server/tcp_server_thread.h"

#include "platform/exception_code.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/client_socket.h"

TcpServerThread::TcpServerThread(Clock& c) : clock(c) {}

TcpServerThread::~TcpServerThread() { Stop(); }

uint32_t TcpServerThread::ElapsedTicks(uint32_t start) const { return ElapsedMs(clock.TickCount(), start); }

void TcpServerThread::Start(uint16_t newPort) {
    Stop();
    stopRequested.store(false, std::memory_order_release);
    // A signal left over from the last Stop would end the first wait at once.
    stopEvent.Reset();
    port = newPort;
    thread = std::thread(&TcpServerThread::ThreadMain, this);
    // A name that top -H and the benchmarks can find.
    pthread_setname_np(thread.native_handle(), "group-port");
}

bool TcpServerThread::SetListenAddress(const std::string& text) {
    ListenAddress parsed;
    if (!ParseListenAddress(text, 0, parsed)) return false;
    listenAddress = text;
    return true;
}

void TcpServerThread::Stop() {
    if (!thread.joinable()) return;
    stopRequested.store(true, std::memory_order_release);
    stopEvent.Set();
    thread.join();
}

void TcpServerThread::ThreadMain() {
    // Nothing may leave the thread: that would end the process without a
    // word to the manager or the journal.
    try {
        Run();
    } catch (...) {
        const CaughtException caught = DescribeCurrentException();
        CloseSockets();
        OnThreadFailed(caught.exitCode, caught.text);
    }
}

void TcpServerThread::Run() {
    uint32_t pause = 0;
    while (!IsStopping()) {
        if (ServeOnce()) {
            pause = 0;
            continue;
        }
        // A port that cannot be had now rarely frees up within a millisecond:
        // back off instead of spinning, but wake at once for a stop.
        pause = NextRetryPause(pause);
        stopEvent.Wait(static_cast<int>(pause));
    }
}

bool TcpServerThread::ServeOnce() {
    CloseSockets();

    ListenAddress where;
    ParseListenAddress(listenAddress, port, where);  // checked when it was set
    const int fd = socket(where.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ReportError("failed to create socket");
        OnError();
        return false;
    }
    listenSocket = fd;

    // Without it every re-listen after a client left fails while the old
    // connection lingers in TIME_WAIT.
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        CloseSockets();
        ReportError("WSASelectEvent failed");
        OnError();
        return false;
    }
    // "::" serves IPv4 clients too, whatever the system's default.
    const int zero = 0;
    if (where.family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);

    if (bind(fd, reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0) {
        CloseSockets();
        ReportError("winsock bind failed");
        OnError();
        return false;
    }
    if (listen(fd, SOMAXCONN) != 0) {
        CloseSockets();
        ReportError("winsock listen failed");
        OnError();
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        // Both families keep the port at the same offset.
        const uint16_t boundNumber = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        // Port 0 lets the system choose once; later cycles keep that port so
        // a client can come back to it.
        if (port == 0) port = boundNumber;
        boundPort.store(boundNumber, std::memory_order_release);
    }

    OnListening();
    ReportInfo("now listening on port %u", static_cast<unsigned>(port));

    pollfd fds[2] = {{fd, POLLIN, 0}, {stopEvent.Fd(), POLLIN, 0}};
    for (;;) {
        const int r = poll(fds, 2, ListenWaitMs());
        if (r > 0 || (r < 0 && errno != EINTR)) break;
        if (r == 0) OnListenWait();
    }

    bool served = true;
    if (!IsStopping()) {
        const int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            ReportError("winsock accept failed");
            // Out of descriptors, say: pause like a failed set-up rather
            // than re-listening at full speed.
            served = false;
        } else {
            if (!client_socket::Configure(client)) ReportError("setsockopt on the client socket failed");
            clientSocket.store(client, std::memory_order_release);
            ReportInfo("connect");
            OnConnect();
        }
    }
    CloseSockets();
    return served;
}

void TcpServerThread::CloseSockets() {
    const int client = clientSocket.load(std::memory_order_acquire);
    if (client >= 0) {
        clientSocket.store(-1, std::memory_order_release);
        close(client);
        sendFailed = false;
        bytesSent = 0;
        stallWatchStarted = false;
        ReportInfo("client socket closed");
    }
    if (listenSocket >= 0) {
        close(listenSocket);
        listenSocket = -1;
        boundPort.store(0, std::memory_order_release);
        ReportInfo("server socket closed");
    }
}

bool TcpServerThread::Receive(char* buffer, int capacity, int& received) {
    received = 0;
    for (;;) {
        const ssize_t n = recv(clientSocket.load(std::memory_order_relaxed), buffer, static_cast<size_t>(capacity), 0);
        if (n > 0) {
            received = static_cast<int>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool TcpServerThread::Send(const char* data, int length) {
    // Once a send failed the stream lost bytes mid-frame: nothing that
    // follows can be read correctly, and each try would wait out its own
    // time-out.
    if (sendFailed) return false;
    if (length <= 0) return true;
    const int fd = clientSocket.load(std::memory_order_relaxed);
    const uint32_t start = clock.TickCount();
    int sent = 0;
    for (;;) {
        const ssize_t n = send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            bytesSent += static_cast<uint64_t>(n);
        }
        if (sent >= length) break;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // A broken connection will not heal within the time-out.
            ReportError("tcp write failed");
            break;
        }
        if (IsStopping()) {
            ReportInfo("tcp write given up for a stop");
            break;
        }
        const uint32_t elapsed = ElapsedTicks(start);
        if (elapsed > writeTimeout) {
            ReportError("tcp write timeout");
            break;
        }
        // Wait for room instead of spinning on refused writes; the wait ends
        // a little after the time-out so the test above sees it has passed,
        // and at once for a stop.
        pollfd p[2] = {{fd, POLLOUT, 0}, {stopEvent.Fd(), POLLIN, 0}};
        poll(p, 2, static_cast<int>(writeTimeout - elapsed) + 1);
    }
    sendFailed = sent != length;
    return !sendFailed;
}

bool TcpServerThread::ClientStalled() {
    const int fd = clientSocket.load(std::memory_order_relaxed);
    int unsent = 0;
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return false;
    // What the peer has acknowledged so far; it moves whenever the peer
    // takes bytes, however few.
    const uint64_t taken = bytesSent - static_cast<uint64_t>(unsent);
    const uint32_t now = clock.TickCount();
    if (unsent == 0 || !stallWatchStarted || taken != bytesTakenSeen) {
        stallWatchStarted = unsent != 0;
        bytesTakenSeen = taken;
        stalledMs = 0;
        lastLookTick = now;
        return false;
    }
    // The time between two looks counts at most as long as the longest a
    // connection goes without one (a wait, a send), so a jump of the tick
    // counter is not taken for a peer that stopped reading.
    stalledMs += std::min<uint32_t>(ElapsedMs(now, lastLookTick), writeTimeout + kMaxLookGapMs);
    lastLookTick = now;
    if (stalledMs < kStallLimitMs) return false;
    ReportError("tcp client took no bytes for %u ms", static_cast<unsigned>(kStallLimitMs));
    return true;
}

unsigned TcpServerThread::WaitForWork(int extraFd, int timeoutMs) {
    pollfd fds[3] = {{clientSocket.load(std::memory_order_relaxed), POLLIN, 0},
                     {stopEvent.Fd(), POLLIN, 0},
                     {extraFd, POLLIN, 0}};
    const nfds_t count = extraFd >= 0 ? 3 : 2;
    const int r = poll(fds, count, timeoutMs);
    if (r <= 0) return kWakeNone;
    unsigned reason = kWakeNone;
    if (fds[0].revents != 0) reason |= kWakeClient;
    if (fds[1].revents != 0) {
        stopEvent.Acknowledge();
        reason |= kWakeStop;
    }
    if (count == 3 && fds[2].revents != 0) reason |= kWakeExtra;
    return reason;
}

void TcpServerThread::Report(bool error, const char* format, va_list args) {
    if (!loggingEnabled) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    if (error)
        OnErrorText(text);
    else
        OnInfoText(text);
}

void TcpServerThread::ReportInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report(false, format, args);
    va_end(args);
}

void TcpServerThread::ReportError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report(true, format, args);
    va_end(args);
}

namespace {
// "<name> <kind>: <text> \n", cut to the buffer.
void FormatLine(char (&out)[1024], const char* name, const char* kind, const char* text) {
    std::string line = std::string(name) + " " + kind + ": " + text + " \n";
    const size_t n = std::min(line.size(), sizeof out - 1);
    std::memcpy(out, line.data(), n);
    out[n] = '\0';
}
}  // namespace

void TcpServerThread::OnErrorText(const char* text) { FormatLine(lastErrorLine, GetName(), "Error", text); }

void TcpServerThread::OnInfoText(const char* text) { FormatLine(lastInfoLine, GetName(), "Info", text); }
