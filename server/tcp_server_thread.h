#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/tcp.h"

// A worker thread that listens on one TCP port, accepts one client at a time
// and hands it to OnConnect, which serves it on this thread. Derived classes
// get a receive that never blocks, a send bounded by a write time-out and a
// wait that ends on client bytes, a stop or one extra event.
class TcpServerThread {
public:
    explicit TcpServerThread(Clock& clock);
    virtual ~TcpServerThread();
    TcpServerThread(const TcpServerThread&) = delete;
    TcpServerThread& operator=(const TcpServerThread&) = delete;

    // Stops a running thread, then starts one listening on port (0 lets the
    // system choose once, and later cycles keep that port; ListeningPort
    // tells which).
    void Start(uint16_t port);
    // Asks the thread to end and joins it. Never call it on the server thread.
    void Stop();
    bool IsStopping() const { return stopRequested.load(std::memory_order_acquire); }
    bool IsClientConnected() const { return clientConnected.load(std::memory_order_acquire); }
    // The port the current listening socket is bound to, 0 while none is.
    uint16_t ListeningPort() const { return boundPort.load(std::memory_order_acquire); }
    // The configured port; on the server thread, the chosen one after port 0.
    uint16_t GetPort() const { return port; }

    // The numeric address to bind (see ListenAddress); the default is every
    // IPv4 interface. Taken by the next Start; false for text that is no
    // address, which leaves the address as it was.
    bool SetListenAddress(const std::string& text);
    const std::string& GetListenAddress() const { return listenAddress; }

    void SetWriteTimeout(uint16_t ms) { writeTimeout = ms; }
    uint16_t GetWriteTimeout() const { return writeTimeout; }

    // Milliseconds since start on the tick counter, right across its wrap.
    uint32_t ElapsedTicks(uint32_t start) const;

protected:
    // The server thread's body: listening cycles until a stop. A cycle that
    // fails to set up its socket is retried after a pause that doubles from
    // kFirstRetryPauseMs to kMaxRetryPauseMs and starts again at the first
    // value once a client was served.
    virtual void Run();
    virtual void OnError() {}
    // The thread is ending on an exception nobody expected (code and text
    // as DescribeCurrentException gives them); the sockets are closed.
    virtual void OnThreadFailed(uint32_t /*exitCode*/, const std::string& /*text*/) {}
    virtual void OnListening() {}
    // While listening: how long to wait before OnListenWait (negative: no
    // limit, the default), and what to do then.
    virtual int ListenWaitMs() { return -1; }
    virtual void OnListenWait() {}
    virtual void OnConnect() = 0;
    virtual void OnErrorText(const char* text);
    virtual void OnInfoText(const char* text);
    virtual const char* GetName() const { return "TcpServerThread"; }

    // Non-blocking receive: true with received 0 when nothing is waiting,
    // false when the peer closed or the socket failed.
    bool Receive(char* buffer, int capacity, int& received);
    // Sends all bytes, waiting for the socket to take them within
    // writeTimeout; false (with "tcp write timeout" on a time-out) otherwise,
    // and false at once when a stop is asked for meanwhile. After one failure
    // every later Send on the connection fails without sending.
    bool Send(const char* data, int length);

    // True once bytes have waited in the kernel for kStallLimitMs (on the
    // tick counter) while the peer took none of them: a peer that stopped
    // reading, or vanished, at a rate the kernel's buffers would hide for
    // hours. Call it at least every kMaxLookGapMs while serving.
    bool ClientStalled();
    static constexpr uint32_t kStallLimitMs = 10000;
    static constexpr uint32_t kMaxLookGapMs = 2000;
    // Calls within this long of the last look return false without looking.
    static constexpr uint32_t kStallLookIntervalMs = 250;

    // What ended a WaitForWork.
    enum WakeReason : unsigned {
        kWakeNone = 0,
        kWakeClient = platform::kWakeSocket,  // bytes, a close or an error on the connection
        kWakeStop = platform::kWakeStop,
        kWakeExtra = platform::kWakeExtra,  // extra is set (not acknowledged here)
    };
    // Waits until the client has bytes or closed, a stop was asked for or
    // extra (when given) is set, at most timeoutMs (negative: no limit).
    unsigned WaitForWork(Event* extra, int timeoutMs);

    void ReportInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void CloseSockets();
    // The client's address as LiveStatus shows it; on the server thread.
    std::string ClientAddress() const { return connection ? connection->PeerAddress() : std::string(); }

    Clock& clock;

private:
    // One listening cycle; false when setting up the socket or the accept
    // failed, so that the next cycle waits.
    bool ServeOnce();
    void ThreadMain();
    void Report(bool error, const char* format, va_list args);

    std::atomic<bool> stopRequested{false};
    bool loggingEnabled = true;
    uint16_t port = 0;
    std::string listenAddress = platform::kDefaultListenAddress;
    std::thread thread;
    // Both owned by the server thread; other threads see only the flag.
    std::unique_ptr<platform::TcpConnection> connection;
    std::atomic<bool> clientConnected{false};
    std::unique_ptr<platform::TcpListener> listener;
    bool listenerOpened = false;
    std::atomic<uint16_t> boundPort{0};
    Event stopEvent{false};
    uint16_t writeTimeout = 1000;
    // Per connection, on the server thread; reset when the client closes.
    bool sendFailed = false;
    uint64_t bytesSent = 0;
    bool stallWatchStarted = false;
    bool stallLooked = false;  // lastLookTick holds a look of this connection
    uint64_t bytesTakenSeen = 0;
    uint32_t stalledMs = 0;
    uint32_t lastLookTick = 0;
    // The last line of each kind, for a debugger; nothing else reads them.
    char lastErrorLine[1024] = {};
    char lastInfoLine[1024] = {};

public:
    static constexpr uint32_t kFirstRetryPauseMs = 1;
    static constexpr uint32_t kMaxRetryPauseMs = 1000;
    // The pause after a failed cycle that followed a pause of previous ms.
    static uint32_t NextRetryPause(uint32_t previous) {
        return previous == 0 ? kFirstRetryPauseMs : previous >= kMaxRetryPauseMs / 2 ? kMaxRetryPauseMs : previous * 2;
    }
};
