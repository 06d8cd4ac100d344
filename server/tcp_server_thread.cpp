#include "server/tcp_server_thread.h"

#include "platform/exception_code.h"
#include "platform/thread_name.h"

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
    platform::SetThreadName(thread, "group-port");
}

bool TcpServerThread::SetListenAddress(const std::string& text) {
    platform::ListenAddress parsed;
    if (!platform::ParseListenAddress(text, 0, parsed)) return false;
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

    platform::ListenAddress where;
    platform::ParseListenAddress(listenAddress, port, where);  // checked when it was set
    listener = platform::NewTcpListener();
    const platform::ListenStep failed = listener->Listen(where);
    // A socket was made unless that first step failed: its closing is told,
    // whatever step came after.
    listenerOpened = failed != platform::ListenStep::kSocket;
    switch (failed) {
        case platform::ListenStep::kNone:
            break;
        case platform::ListenStep::kSocket:
            CloseSockets();
            ReportError("failed to create socket");
            OnError();
            return false;
        case platform::ListenStep::kOptions:
            CloseSockets();
            ReportError("WSASelectEvent failed");
            OnError();
            return false;
        case platform::ListenStep::kBind:
            CloseSockets();
            ReportError("winsock bind failed");
            OnError();
            return false;
        case platform::ListenStep::kListen:
            CloseSockets();
            ReportError("winsock listen failed");
            OnError();
            return false;
    }
    const uint16_t boundNumber = listener->Port();
    if (boundNumber != 0) {
        // Port 0 lets the system choose once; later cycles keep that port so
        // a client can come back to it.
        if (port == 0) port = boundNumber;
        boundPort.store(boundNumber, std::memory_order_release);
    }

    OnListening();
    ReportInfo("now listening on port %u", static_cast<unsigned>(port));

    for (;;) {
        const unsigned woken = listener->Wait(stopEvent, ListenWaitMs());
        if (woken != platform::kWakeNone) break;
        OnListenWait();
    }

    bool served = true;
    if (!IsStopping()) {
        connection = listener->Accept();
        if (!connection) {
            ReportError("winsock accept failed");
            // Out of descriptors, say: pause like a failed set-up rather
            // than re-listening at full speed.
            served = false;
        } else {
            if (!connection->Configure(client_socket::Options()))
                ReportError("setsockopt on the client socket failed");
            clientConnected.store(true, std::memory_order_release);
            ReportInfo("connect");
            OnConnect();
        }
    }
    CloseSockets();
    return served;
}

void TcpServerThread::CloseSockets() {
    if (connection) {
        clientConnected.store(false, std::memory_order_release);
        connection.reset();
        sendFailed = false;
        bytesSent = 0;
        stallWatchStarted = false;
        stallLooked = false;
        ReportInfo("client socket closed");
    }
    if (listener) {
        listener.reset();
        boundPort.store(0, std::memory_order_release);
        if (listenerOpened) ReportInfo("server socket closed");
        listenerOpened = false;
    }
}

bool TcpServerThread::Receive(char* buffer, int capacity, int& received) {
    received = 0;
    if (!connection || capacity <= 0) return connection != nullptr;
    size_t got = 0;
    switch (connection->Receive(buffer, static_cast<size_t>(capacity), got)) {
        case platform::TcpConnection::Io::kDone:
            received = static_cast<int>(got);
            return true;
        case platform::TcpConnection::Io::kWouldBlock:
            return true;
        case platform::TcpConnection::Io::kClosed:
        case platform::TcpConnection::Io::kFailed:
            break;
    }
    return false;
}

bool TcpServerThread::Send(const char* data, int length) {
    // Once a send failed the stream lost bytes mid-frame: nothing that
    // follows can be read correctly, and each try would wait out its own
    // time-out.
    if (sendFailed) return false;
    if (length <= 0) return true;
    if (!connection) return false;
    const uint32_t start = clock.TickCount();
    int sent = 0;
    for (;;) {
        size_t n = 0;
        const auto io = connection->Send(data + sent, static_cast<size_t>(length - sent), n);
        sent += static_cast<int>(n);
        bytesSent += n;
        if (sent >= length) break;
        if (io == platform::TcpConnection::Io::kFailed || io == platform::TcpConnection::Io::kClosed) {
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
        // Room alone: bytes the client sent meanwhile would end a wait that
        // also looked for them at once, and every pass would retry the
        // refused write until the time-out.
        platform::WaitEntry room;
        room.connection = connection.get();
        room.readable = false;
        room.writable = true;
        platform::WaitMany(nullptr, &room, 1, stopEvent, nullptr, static_cast<int>(writeTimeout - elapsed) + 1);
    }
    sendFailed = sent != length;
    return !sendFailed;
}

bool TcpServerThread::ClientStalled() {
    // A look costs a system call, and a stall is counted in seconds: at
    // thousands of passes a second most of them need not look.
    const uint32_t now = clock.TickCount();
    if (stallLooked && ElapsedMs(now, lastLookTick) < kStallLookIntervalMs) return false;
    size_t unsent = 0;
    if (!connection || !connection->UnacknowledgedBytes(unsent)) return false;
    stallLooked = true;
    // What the peer has acknowledged so far; it moves whenever the peer
    // takes bytes, however few.
    const uint64_t taken = bytesSent - static_cast<uint64_t>(unsent);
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

unsigned TcpServerThread::WaitForWork(Event* extra, int timeoutMs) {
    if (!connection) return kWakeNone;
    const unsigned reason = connection->Wait(stopEvent, extra, false, timeoutMs) &
                            (kWakeClient | kWakeStop | kWakeExtra);
    if ((reason & kWakeStop) != 0) stopEvent.Acknowledge();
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
