#include "platform/windows/winsock_tcp.h"

#include "platform/sockets/portable_socket.h"
#include "platform/win32_error.h"
#include "platform/windows/win32_status.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <cstring>

namespace platform {

namespace windows {

WinsockSession::WinsockSession() {
    WSADATA data{};
    error = static_cast<uint32_t>(WSAStartup(MAKEWORD(2, 2), &data));
}

WinsockSession::~WinsockSession() {
    if (error == 0) WSACleanup();
}

uint32_t StartWinsockOnce() {
    static WinsockSession session;
    return session.Error();
}

uint32_t SelectedSocket::Attach(SOCKET s, long events) {
    Close();
    socket = s;
    event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        event = nullptr;
        const uint32_t e = static_cast<uint32_t>(WSAGetLastError());
        Close();
        return e;
    }
    if (WSAEventSelect(socket, event, events) == SOCKET_ERROR) {
        const uint32_t e = static_cast<uint32_t>(WSAGetLastError());
        Close();
        return e;
    }
    return 0;
}

void SelectedSocket::Close() {
    if (socket != INVALID_SOCKET) {
        closesocket(socket);
        socket = INVALID_SOCKET;
    }
    if (event != nullptr) {
        WSACloseEvent(event);
        event = nullptr;
    }
}

long SelectedSocket::TakeEvents() {
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(socket, event, &events) == SOCKET_ERROR) return 0;
    return events.lNetworkEvents;
}

namespace {

#ifndef SIO_TCP_INFO
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif

// TCP_INFO_v0 as SIO_TCP_INFO fills it; the SDK declares it only for
// builds that require Windows 10 1703, and this one runs on earlier ones
// (where the query fails and the connection says it cannot tell).
struct TcpInfoV0 {
    int state;
    ULONG mss;
    ULONG64 connectionTimeMs;
    BOOLEAN timestampsEnabled;
    ULONG rttUs;
    ULONG minRttUs;
    ULONG bytesInFlight;
    ULONG cwnd;
    ULONG sndWnd;
    ULONG rcvWnd;
    ULONG rcvBuf;
    ULONG64 bytesOut;
    ULONG64 bytesIn;
    ULONG bytesReordered;
    ULONG bytesRetrans;
    ULONG fastRetrans;
    ULONG dupAcksIn;
    ULONG timeoutEpisodes;
    UCHAR synRetrans;
};
static_assert(offsetof(TcpInfoV0, bytesInFlight) == 28 && offsetof(TcpInfoV0, sndWnd) == 36 &&
                  offsetof(TcpInfoV0, bytesOut) == 48 && offsetof(TcpInfoV0, bytesRetrans) == 68 &&
                  sizeof(TcpInfoV0) == 88,
              "TCP_INFO_v0's layout");

HANDLE HandleOf(const Event& e) { return reinterpret_cast<HANDLE>(e.Native()); }

// Waits for any of the handles; the bit of the first one set, kWakeNone on
// a time-out. A failed wait reports the socket, so that the caller's next
// step meets the error instead of waiting again.
unsigned WaitAny(const HANDLE* handles, const unsigned* meaning, DWORD count, int timeoutMs) {
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE,
                                           timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r == WAIT_TIMEOUT) return kWakeNone;
    if (r < WAIT_OBJECT_0 + count) return meaning[r - WAIT_OBJECT_0];
    return kWakeSocket;
}

unsigned WaitManyWinsock(TcpListener* listener, WaitEntry* entries, size_t count, Event& stop, Event* extra,
                         int timeoutMs);

// The one network event every connection of a listener is selected on, so
// that a single wait covers any number of them (WaitForMultipleObjects takes
// at most 64 handles). Shared with the connections: one may outlive its
// listener.
using SharedEvent = std::shared_ptr<void>;

SharedEvent NewSharedEvent() {
    const HANDLE e = WSACreateEvent();
    if (e == WSA_INVALID_EVENT) return nullptr;
    return SharedEvent(e, [](void* h) { WSACloseEvent(static_cast<HANDLE>(h)); });
}

class WinsockConnection final : public TcpConnection {
public:
    // The connection wakes for data, the peer's close and room to write
    // after a refused send; a socket accepted from a listener starts with
    // the listener's selection (accept only) until this replaces it.
    WinsockConnection(SOCKET s, SharedEvent shared, TcpInfoQuery query)
        : socket(s), event(std::move(shared)), query(std::move(query)) {
        if (event == nullptr)
            error = WSA_NOT_ENOUGH_MEMORY;
        else if (WSAEventSelect(socket, static_cast<HANDLE>(event.get()), FD_READ | FD_CLOSE | FD_WRITE) ==
                 SOCKET_ERROR)
            error = static_cast<uint32_t>(WSAGetLastError());
    }
    ~WinsockConnection() override { closesocket(socket); }
    uint32_t Error() const { return error; }
    HANDLE NetworkEvent() const { return static_cast<HANDLE>(event.get()); }

    // Moves what Winsock recorded for this socket into the two flags; the
    // shared event is left alone (the caller resets it before collecting).
    void Collect() {
        WSANETWORKEVENTS events{};
        if (WSAEnumNetworkEvents(socket, nullptr, &events) == SOCKET_ERROR) {
            // The next receive meets the error.
            readPending = true;
            return;
        }
        if ((events.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0) readPending = true;
        if ((events.lNetworkEvents & FD_WRITE) != 0) writable = true;
    }
    // What of the asked-for news is there.
    unsigned News(bool wantReadable, bool wantWritable) const {
        return (wantReadable && readPending ? kWakeSocket : 0u) | (wantWritable && writable ? kWakeWritable : 0u);
    }

    Status Receive(char* buffer, size_t capacity, size_t& received) override {
        received = 0;
        // A receive re-arms FD_READ while bytes remain.
        readPending = false;
        const int asked = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
        const int n = recv(socket, buffer, asked, 0);
        if (n > 0) {
            received = static_cast<size_t>(n);
            return {};
        }
        if (n == 0) {
            return Status::Failure(ErrorKind::kClosed, win32::kHandleEof,
                                   "the peer closed the connection");
        }
        return FromWin32(static_cast<uint32_t>(WSAGetLastError()), "receive");
    }

    Status Send(const char* data, size_t length, size_t& sent) override {
        sent = 0;
        if (length == 0) return {};
        const int asked = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        const int n = send(socket, data, asked, 0);
        if (n > 0) {
            sent = static_cast<size_t>(n);
            handed += sent;
            return {};
        }
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return FromWin32(static_cast<uint32_t>(error), "send");
        // FD_WRITE comes again once there is room.
        writable = false;
        return FromWin32(static_cast<uint32_t>(WSAEWOULDBLOCK), "send");
    }

    unsigned Wait(Event& stop, Event* extra, bool wantWritable, int timeoutMs) override {
        WaitEntry entry;
        entry.connection = this;
        entry.readable = true;
        entry.writable = wantWritable;
        const unsigned woken = WaitManyWinsock(nullptr, &entry, 1, stop, extra, timeoutMs);
        // One reason, the first in the order the old single wait had.
        if ((woken & (kWakeSocket | kWakeWritable)) != 0) return woken & (kWakeSocket | kWakeWritable);
        if ((woken & kWakeExtra) != 0) return kWakeExtra;
        return woken & kWakeStop;
    }

    // Winsock has no count of the bytes waiting in a socket; TCP's own
    // figures give what the peer has acknowledged: what went on the wire
    // once (retransmissions counted once) less what is still in flight. The
    // rest of what was handed over waits, sent or not. Where the system
    // gives no figures (before Windows 10 1703) it cannot tell, and the
    // stall watch counts what the socket took instead.
    Status UnacknowledgedBytes(size_t& count) override {
        TcpSendFigures f;
        if (!query) {
            return Status::Failure(ErrorKind::kNotSupported, win32::kNotSupported,
                                   "this system gives no TCP figures");
        }
        if (const uint32_t error = query(socket, f); error != 0)
            return FromWin32(error, "read the TCP figures");
        // Nothing in flight and a window that takes bytes: nothing waits,
        // for TCP would be sending it.
        if (f.bytesInFlight == 0 && f.sendWindow > 0) {
            count = 0;
            return {};
        }
        const uint64_t sentOnce = f.bytesOut > f.bytesRetrans ? f.bytesOut - f.bytesRetrans : 0;
        const uint64_t acknowledged = sentOnce > f.bytesInFlight ? sentOnce - f.bytesInFlight : 0;
        // Figures beyond what was handed over say nothing waits.
        const uint64_t waiting = handed > acknowledged ? handed - acknowledged : 0;
        count = waiting > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(waiting);
        return {};
    }

    std::string PeerAddress() override {
        SocketAddress peer;
        return portable_socket::AddressOf(socket, true, peer) ? FormatAddress(peer) : "";
    }

    Status Configure(const ConnectionOptions& options) override {
        Status result;
        auto fail = [&](const char* what) {
            if (result.ok()) result = FromWin32(static_cast<uint32_t>(WSAGetLastError()), what);
        };
        auto set = [&](int level, int name, int value) {
            if (setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
                fail("set a socket option");
        };
        if (options.noDelay) set(IPPROTO_TCP, TCP_NODELAY, 1);
        if (options.keepIdleS > 0) {
            // Windows sends a fixed ten probes: spread the same time to
            // give up over them.
            tcp_keepalive values{};
            values.onoff = 1;
            values.keepalivetime = static_cast<ULONG>(options.keepIdleS) * 1000;
            values.keepaliveinterval = static_cast<ULONG>(options.keepIntervalS * options.keepCount) * 100;
            DWORD returned = 0;
            if (WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                         nullptr) != 0)
                fail("set the keepalive times");
        }
        if (options.sendBufferBytes > 0) set(SOL_SOCKET, SO_SNDBUF, options.sendBufferBytes);
        return result;
    }

private:
    const SOCKET socket;
    const SharedEvent event;
    uint32_t error = 0;
    bool readPending = false;
    bool writable = true;  // Winsock records FD_WRITE for a new connection anyway
    const TcpInfoQuery query;
    uint64_t handed = 0;  // bytes the system took from Send
};

class WinsockListener final : public TcpListener {
public:
    Status Listen(const SocketAddress& where) override {
        socket.Close();
        if (const uint32_t e = StartWinsockOnce(); e != 0) return FromWin32(e, kListenSocketFailed);
        const int family = where.family == SocketAddress::kIPv6 ? AF_INET6 : AF_INET;
        SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) return Fail(kListenSocketFailed);
        // Exclusive, not SO_REUSEADDR: on Windows SO_REUSEADDR lets a second
        // socket bind the same port and take over its connections, while a
        // port whose last connection sits in TIME_WAIT binds here anyway.
        BOOL exclusive = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
        if (family == AF_INET6) {
            // "::" serves IPv4 clients too.
            DWORD zero = 0;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
        }
        if (const uint32_t e = socket.Attach(s, FD_ACCEPT); e != 0)
            return FromWin32(e, kListenOptionsFailed);
        const portable_socket::NativeAddress address = portable_socket::ToNative(where);
        if (bind(socket.Get(), address.Get(), address.length) == SOCKET_ERROR)
            return Fail(kListenBindFailed);
        if (listen(socket.Get(), SOMAXCONN) == SOCKET_ERROR) return Fail(kListenListenFailed);
        return {};
    }

    uint16_t Port() const override {
        if (!socket.Valid()) return 0;
        SocketAddress bound;
        return portable_socket::AddressOf(socket.Get(), false, bound) ? bound.port : 0;
    }

    unsigned Wait(Event& stop, int timeoutMs) override {
        const HANDLE handles[2] = {socket.NetworkEvent(), HandleOf(stop)};
        const unsigned meaning[2] = {kWakeSocket, kWakeStop};
        return WaitAny(handles, meaning, 2, timeoutMs);
    }

    std::unique_ptr<TcpConnection> Accept() override {
        // Clears the manual-reset accept event before the accept, so that a
        // connection arriving after it sets the event again.
        socket.TakeEvents();
        SOCKET s = accept(socket.Get(), nullptr, nullptr);
        if (s == INVALID_SOCKET) return nullptr;
        if (connectionsEvent == nullptr) connectionsEvent = NewSharedEvent();
        auto connection = std::make_unique<WinsockConnection>(s, connectionsEvent, QueryTcpInfo);
        if (connection->Error() != 0) return nullptr;
        return connection;
    }

    HANDLE AcceptEvent() const { return socket.NetworkEvent(); }

private:
    Status Fail(const char* step) {
        const auto error = static_cast<uint32_t>(WSAGetLastError());
        socket.Close();
        return FromWin32(error, step);
    }

    SelectedSocket socket;
    SharedEvent connectionsEvent;
};

unsigned WaitManyWinsock(TcpListener* listener, WaitEntry* entries, size_t count, Event& stop, Event* extra,
                         int timeoutMs) {
    if (count > kMaxWaitEntries) count = kMaxWaitEntries;
    auto* own = static_cast<WinsockListener*>(listener);
    const HANDLE shared = count > 0 ? static_cast<WinsockConnection*>(entries[0].connection)->NetworkEvent() : nullptr;
    // Reset first, then collect: news recorded after a socket's collect sets
    // the event again and ends the wait below.
    const auto collect = [&] {
        unsigned news = kWakeNone;
        if (shared != nullptr) ResetEvent(shared);
        for (size_t i = 0; i < count; ++i) {
            auto* c = static_cast<WinsockConnection*>(entries[i].connection);
            c->Collect();
            entries[i].woken = c->News(entries[i].readable, entries[i].writable);
            news |= entries[i].woken;
        }
        return news;
    };
    const unsigned ready = collect();
    if (ready != kWakeNone) return ready;

    HANDLE handles[4];
    unsigned meaning[4];
    DWORD n = 0;
    // The extra event before the stop, as the single wait always had it;
    // the caller keeps the truth about a stop in a flag it looks at on
    // every pass, so a busy extra event cannot hide one.
    if (extra != nullptr) {
        handles[n] = HandleOf(*extra);
        meaning[n++] = kWakeExtra;
    }
    handles[n] = HandleOf(stop);
    meaning[n++] = kWakeStop;
    if (own != nullptr) {
        handles[n] = own->AcceptEvent();
        meaning[n++] = kWakeAccept;
    }
    if (shared != nullptr) {
        handles[n] = shared;
        meaning[n++] = kWakeSocket;
    }
    const unsigned woken = WaitAny(handles, meaning, n, timeoutMs);
    if (woken == kWakeSocket) return collect();
    return woken;
}

}  // namespace

uint32_t QueryTcpInfo(SOCKET s, TcpSendFigures& figures) {
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                 nullptr) != 0)
        return static_cast<uint32_t>(WSAGetLastError());
    if (returned < sizeof info) return WSAEINVAL;
    figures.bytesOut = info.bytesOut;
    figures.bytesRetrans = info.bytesRetrans;
    figures.bytesInFlight = info.bytesInFlight;
    figures.sendWindow = info.sndWnd;
    return 0;
}

std::unique_ptr<TcpConnection> NewWinsockConnection(SOCKET accepted, TcpInfoQuery query) {
    auto connection = std::make_unique<WinsockConnection>(accepted, NewSharedEvent(), std::move(query));
    if (connection->Error() != 0) return nullptr;
    return connection;
}

}  // namespace windows

std::unique_ptr<TcpListener> NewTcpListener() { return std::make_unique<windows::WinsockListener>(); }

unsigned WaitMany(TcpListener* listener, WaitEntry* entries, size_t count, Event& stop, Event* extra,
                  int timeoutMs) {
    return windows::WaitManyWinsock(listener, entries, count, stop, extra, timeoutMs);
}

}  // namespace platform
