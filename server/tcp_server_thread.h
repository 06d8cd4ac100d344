#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/status.h"
#include "platform/tcp.h"
#include "server/client_connection.h"

// A worker thread that listens on one TCP port for the life of a run and
// serves up to MaxClients clients at once, all on this thread. One wait
// covers the listener, every client (for bytes, or for room where bytes
// wait to go), the stop and one extra event of the derived class. A
// connection beyond the limit is accepted and closed at once.
//
// Derived classes hear of each client (OnClientConnected, OnClientBytes,
// OnClientClosed) and fill the clients' outputs in OnPass; the base sends
// what each socket takes without waiting, and ends a client whose socket
// failed or whose peer stopped taking bytes (the stall rule).
class TcpServerThread {
public:
    explicit TcpServerThread(Clock& clock);
    virtual ~TcpServerThread();
    TcpServerThread(const TcpServerThread&) = delete;
    TcpServerThread& operator=(const TcpServerThread&) = delete;

    // Stops a running thread, then starts one listening on port (0 lets the
    // system choose once, and later set-ups keep that port; ListeningPort
    // tells which). When what the thread needs cannot be made (no
    // descriptor left), no thread starts and OnThreadFailed tells why.
    void Start(uint16_t port);
    // Asks the thread to end and joins it. Never call it on the server thread.
    void Stop();
    bool IsStopping() const { return stopRequested.load(std::memory_order_acquire); }
    size_t ClientCount() const { return clientCount.load(std::memory_order_acquire); }
    bool IsClientConnected() const { return ClientCount() > 0; }
    // The port the listening socket is bound to, 0 while none is.
    uint16_t ListeningPort() const { return boundPort.load(std::memory_order_acquire); }
    // The configured port; on the server thread, the chosen one after port 0.
    uint16_t GetPort() const { return port; }

    // The numeric address to bind (see platform::SocketAddress); the default is every
    // IPv4 interface. Taken by the next Start; false for text that is no
    // address, which leaves the address as it was.
    bool SetListenAddress(const std::string& text);
    const std::string& GetListenAddress() const { return listenAddress; }

    // How many clients are served at once, 1 to kMaxClients; taken by the
    // next Start. False (nothing changed) outside that range.
    bool SetMaxClients(size_t n);
    size_t GetMaxClients() const { return maxClients; }
    static constexpr size_t kMaxClients = platform::kMaxWaitEntries;
    static_assert(kMaxClients == 64, "the limit operators are told of");

    // Milliseconds since start on the tick counter, right across its wrap.
    uint32_t ElapsedTicks(uint32_t start) const;

    // How long a server with nothing to do waits before it looks again
    // anyway (stall watch, a missed wake). Every real source of work wakes
    // it sooner.
    static constexpr int kIdleWaitMs = 1000;

protected:
    // The server thread's body: set up the listening socket (retried after
    // a pause that doubles from kFirstRetryPauseMs to kMaxRetryPauseMs),
    // then serve until a stop.
    virtual void Run();
    virtual void OnError() {}
    // Before each pause between tries to set up the listening socket (at
    // most kMaxRetryPauseMs apart): work that goes on without a port.
    virtual void OnRetryPause() {}
    // The thread is ending on an exception nobody expected (as
    // DescribeCurrentException gives it; the sockets are closed), or Start
    // could not start it (FailStart). `why`'s reported code is the exit code
    // to stop with, its message the sentence for the event.
    virtual void OnThreadFailed(const platform::Status& /*why*/) {}
    virtual void OnListening() {}
    // A client was accepted (it is the last of Clients()).
    virtual void OnClientConnected(ClientConnection& /*client*/) {}
    // Bytes the client sent.
    virtual void OnClientBytes(ClientConnection& /*client*/, const char* /*data*/, size_t /*length*/) {}
    // The client is about to be closed (it is still among Clients()).
    virtual void OnClientClosed(ClientConnection& /*client*/) {}
    // A connection beyond the limit was accepted and is closed now.
    virtual void OnTurnedAway(const std::string& /*address*/) {}
    // Once per wake, after the clients' bytes were taken: queue what goes
    // out. woken holds what ended the wait (kWakeExtra: the extra event,
    // acknowledged already).
    virtual void OnPass(unsigned /*woken*/) {}
    // Whether data waits for the client beyond what is queued in it (for
    // the stall rule).
    virtual bool HasBacklog(const ClientConnection& /*client*/) const { return false; }
    // The event besides the sockets and the stop that ends a wait; null
    // for none.
    virtual Event* ExtraEvent() { return nullptr; }
    // The longest the next wait may last (negative: no limit of its own).
    virtual int WaitLimitMs() { return -1; }
    virtual void OnErrorText(const char* text);
    virtual void OnInfoText(const char* text);
    virtual const char* GetName() const { return "TcpServerThread"; }

    // The clients in the order they connected.
    const std::vector<std::unique_ptr<ClientConnection>>& Clients() const { return clients; }
    // A client queues more than this: its bytes are left unread until it
    // has taken some, so that a client that sends and never reads cannot
    // grow its replies without bound.
    static constexpr size_t kReadPauseBytes = 64 * 1024;

    void ReportInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void CloseSockets();
    // Start cannot go on: writes why and hands the reported code and the
    // text to OnThreadFailed, on the caller's thread.
    void FailStart(const platform::Status& why);

    Clock& clock;

private:
    // Sets up the listening socket; false (reported) when a step failed.
    bool Listen();
    void Serve();
    // Accepts what waits, at most a burst; true when more may wait.
    bool AcceptWaiting();
    void ReadClient(ClientConnection& client);
    void CloseEnded();
    void CloseClient(size_t index);
    void ThreadMain();
    void Report(bool error, const char* format, va_list args);

    std::atomic<bool> stopRequested{false};
    bool loggingEnabled = true;
    uint16_t port = 0;
    std::string listenAddress = platform::kDefaultListenAddress;
    size_t maxClients = 1;
    std::thread thread;
    // Owned by the server thread; other threads see only the count.
    std::vector<std::unique_ptr<ClientConnection>> clients;
    std::atomic<size_t> clientCount{0};
    uint64_t nextOrder = 0;
    std::unique_ptr<platform::TcpListener> listener;
    bool listenerOpened = false;
    std::atomic<uint16_t> boundPort{0};
    // Made by the first Start and kept.
    std::unique_ptr<Event> stopEvent;
    std::vector<platform::WaitEntry> entries;
    // The last line of each kind, for a debugger; nothing else reads them.
    char lastErrorLine[1024] = {};
    char lastInfoLine[1024] = {};

public:
    static constexpr uint32_t kFirstRetryPauseMs = 1;
    static constexpr uint32_t kMaxRetryPauseMs = 1000;
    // The pause after a failed set-up that followed a pause of previous ms.
    static uint32_t NextRetryPause(uint32_t previous) {
        return previous == 0 ? kFirstRetryPauseMs : previous >= kMaxRetryPauseMs / 2 ? kMaxRetryPauseMs : previous * 2;
    }
};
