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
    if (!stopEvent) {
        const platform::Status made = Event::Create(false, stopEvent);
        if (!made) {
            FailStart(made);
            return;
        }
    }
    stopRequested.store(false, std::memory_order_release);
    // A signal left over from the last Stop would end the first wait at once.
    stopEvent->Reset();
    port = newPort;
    thread = std::thread(&TcpServerThread::ThreadMain, this);
    // A name that top -H and the benchmarks can find.
    platform::SetThreadName(thread, "group-port");
}

bool TcpServerThread::SetListenAddress(const std::string& text) {
    platform::SocketAddress parsed;
    if (!platform::ParseAddress(text, 0, parsed)) return false;
    listenAddress = text;
    return true;
}

void TcpServerThread::Stop() {
    if (!thread.joinable()) return;
    stopRequested.store(true, std::memory_order_release);
    stopEvent->Set();
    thread.join();
}

void TcpServerThread::FailStart(const platform::Status& why) {
    const std::string text = "the server cannot start: " + why.ToString();
    ReportError("%s", text.c_str());
    OnThreadFailed(platform::Status::Failure(why.kind(), why.ReportedCode(), text));
}

void TcpServerThread::ThreadMain() {
    // Nothing may leave the thread: that would end the process without a
    // word to the manager or the journal.
    try {
        Run();
    } catch (...) {
        const platform::Status caught = DescribeCurrentException();
        CloseSockets();
        OnThreadFailed(caught);
    }
}

bool TcpServerThread::SetMaxClients(size_t n) {
    if (n < 1 || n > kMaxClients) return false;
    maxClients = n;
    return true;
}

void TcpServerThread::Run() {
    uint32_t pause = 0;
    while (!IsStopping()) {
        if (Listen()) {
            Serve();
            break;
        }
        // A port that cannot be had now rarely frees up within a millisecond:
        // back off instead of spinning, but wake at once for a stop.
        pause = NextRetryPause(pause);
        OnRetryPause();
        stopEvent->Wait(static_cast<int>(pause));
    }
    CloseSockets();
}

bool TcpServerThread::Listen() {
    CloseSockets();
    platform::SocketAddress where;
    platform::ParseAddress(listenAddress, port, where);  // checked when it was set
    listener = platform::NewTcpListener();
    const platform::Status failed = listener->Listen(where);
    // A socket was made unless that first step failed: its closing is told,
    // whatever step came after.
    listenerOpened = failed.Message() != platform::kListenSocketFailed;
    if (!failed.ok()) {
        CloseSockets();
        ReportError("%s", failed.Message().c_str());
        OnError();
        return false;
    }
    const uint16_t boundNumber = listener->Port();
    if (boundNumber != 0) {
        // Port 0 lets the system choose once; a later set-up keeps that port
        // so a client can come back to it.
        if (port == 0) port = boundNumber;
        boundPort.store(boundNumber, std::memory_order_release);
    }
    OnListening();
    ReportInfo("now listening on port %u", static_cast<unsigned>(port));
    return true;
}

void TcpServerThread::Serve() {
    Event* const extra = ExtraEvent();
    unsigned woken = platform::kWakeNone;
    bool moreWaiting = false;
    bool acceptAgain = false;
    while (!IsStopping()) {
        // What each client waits for: its bytes unless its replies pile up,
        // room where bytes wait to go out.
        entries.resize(clients.size());
        bool watching = false;
        for (size_t i = 0; i < clients.size(); ++i) {
            ClientConnection& c = *clients[i];
            entries[i].connection = &c.Socket();
            entries[i].readable = c.Pending() < kReadPauseBytes;
            entries[i].writable = c.Pending() > 0;
            watching = watching || c.Watching() || c.Pending() > 0;
        }
        int timeout = WaitLimitMs();
        // With no client there is nothing to look at: the wait has no limit
        // but the derived class's.
        if (!clients.empty() || watching) timeout = timeout < 0 || timeout > kIdleWaitMs ? kIdleWaitMs : timeout;
        // A client whose socket took everything queued while more waits for
        // it gets its next batch at once: no event would come for it.
        if (moreWaiting || acceptAgain) timeout = 0;
        woken = platform::WaitMany(listener.get(), entries.data(), entries.size(), *stopEvent,
                                   extra, timeout);
        if ((woken & platform::kWakeStop) != 0) stopEvent->Acknowledge();
        if (IsStopping()) break;
        // The signal is consumed before the pass, so an append racing with
        // it is never missed.
        if ((woken & platform::kWakeExtra) != 0 && extra != nullptr) extra->Acknowledge();

        // A timed-out wait reads every client anyway, in case a platform
        // missed a wake.
        const size_t known = clients.size();
        for (size_t i = 0; i < known; ++i)
            if (entries[i].readable && ((entries[i].woken & platform::kWakeSocket) != 0 || woken == platform::kWakeNone))
                ReadClient(*clients[i]);
        // A timed-out wait looks for waiting connections too: a platform
        // may tell of a burst of them only once.
        if ((woken & platform::kWakeAccept) != 0 || woken == platform::kWakeNone || acceptAgain)
            acceptAgain = AcceptWaiting();

        OnPass(woken);

        const uint32_t now = clock.TickCount();
        moreWaiting = false;
        for (auto& c : clients) {
            if (c->Ending()) continue;
            if (!c->Flush()) {
                c->End("tcp write failed");
                continue;
            }
            const bool backlog = HasBacklog(*c);
            if (c->Stalled(now, backlog)) {
                c->End("tcp client took no bytes for 10000 ms");
                continue;
            }
            moreWaiting = moreWaiting || (backlog && c->Pending() == 0);
        }
        CloseEnded();
    }
}

bool TcpServerThread::AcceptWaiting() {
    // Several may wait; each accept is one system call, and a flood is
    // bounded per pass so the clients already served keep their turn (the
    // next pass then comes at once).
    for (int n = 0; n < 16; ++n) {
        std::unique_ptr<platform::TcpConnection> connection = listener->Accept();
        if (!connection) return false;
        std::string address = connection->PeerAddress();
        if (clients.size() >= maxClients) {
            connection.reset();
            ReportError("connection from %s turned away: %u clients served", address.c_str(),
                        static_cast<unsigned>(clients.size()));
            OnTurnedAway(address);
            continue;
        }
        if (!connection->Configure(client_socket::Options()).ok())
            ReportError("setsockopt on the client socket failed");
        clients.push_back(std::make_unique<ClientConnection>(std::move(connection), std::move(address), nextOrder++));
        clientCount.store(clients.size(), std::memory_order_release);
        ReportInfo("connect");
        OnClientConnected(*clients.back());
    }
    return true;
}

void TcpServerThread::ReadClient(ClientConnection& client) {
    // At most a few pieces per pass: a client that floods the port cannot
    // starve the others.
    for (int n = 0; n < 16 && !client.Ending() && client.Pending() < kReadPauseBytes; ++n) {
        char piece[4096];
        size_t received = 0;
        if (!client.Receive(piece, sizeof piece, received)) {
            client.End("peer closed");
            return;
        }
        if (received == 0) return;
        OnClientBytes(client, piece, received);
        if (received < sizeof piece) return;
    }
}

void TcpServerThread::CloseEnded() {
    for (size_t i = clients.size(); i-- > 0;)
        if (clients[i]->Ending()) CloseClient(i);
}

void TcpServerThread::CloseClient(size_t index) {
    ClientConnection& c = *clients[index];
    if (c.EndReason() != nullptr && std::strcmp(c.EndReason(), "peer closed") != 0 &&
        std::strcmp(c.EndReason(), "stop") != 0)
        ReportError("%s", c.EndReason());
    OnClientClosed(c);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
    clientCount.store(clients.size(), std::memory_order_release);
    ReportInfo("client socket closed");
}

void TcpServerThread::CloseSockets() {
    // Oldest last, so that control never passes from one leaving client to
    // another leaving with it.
    for (size_t i = clients.size(); i-- > 0;) {
        clients[i]->End("stop");
        CloseClient(i);
    }
    if (listener) {
        listener.reset();
        boundPort.store(0, std::memory_order_release);
        if (listenerOpened) ReportInfo("server socket closed");
        listenerOpened = false;
    }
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
