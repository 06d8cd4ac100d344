#include "server/tcp_server_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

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

void TcpServerThread::Stop() {
    if (!thread.joinable()) return;
    stopRequested.store(true, std::memory_order_release);
    stopEvent.Set();
    thread.join();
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

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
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

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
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
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        // Port 0 lets the system choose once; later cycles keep that port so
        // a client can come back to it.
        if (port == 0) port = ntohs(bound.sin_port);
        boundPort.store(ntohs(bound.sin_port), std::memory_order_release);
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
            // Groups are small frames that should leave at once, not wait
            // for the acknowledgement of the one before.
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
    if (length <= 0) return true;
    const int fd = clientSocket.load(std::memory_order_relaxed);
    const uint32_t start = clock.TickCount();
    int sent = 0;
    for (;;) {
        const ssize_t n = send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<int>(n);
        if (sent >= length) break;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // A broken connection will not heal within the time-out.
            ReportError("tcp write failed");
            break;
        }
        const uint32_t elapsed = ElapsedTicks(start);
        if (elapsed > writeTimeout) {
            ReportError("tcp write timeout");
            break;
        }
        // Wait for room instead of spinning on refused writes; the wait ends
        // a little after the time-out so the test above sees it has passed.
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(writeTimeout - elapsed) + 1);
    }
    return sent == length;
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
