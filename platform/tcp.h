#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/socket_address.h"
#include "platform/status.h"

// The group port's TCP: a listener, the accepted connection and the one wait
// that covers a socket, the device's append event and the stop event. BSD
// sockets and poll() on Linux, Winsock with network events on Windows.
namespace platform {

// The address the group port binds to is a SocketAddress, as the operator
// writes it: an IPv4 address ("0.0.0.0", the default, is every IPv4
// interface) or an IPv6 one ("::" is every interface, IPv4 included through
// mapped addresses).

// The default, every IPv4 interface.
constexpr const char* kDefaultListenAddress = "0.0.0.0";

// What ended a wait; several bits may be set at once. A wait may consume an
// auto-reset event it reports (Windows does), or leave it set (Linux does):
// Acknowledge() it, and keep the truth about a stop in a flag of your own.
enum WakeReason : unsigned {
    kWakeNone = 0,
    kWakeSocket = 1,    // a connection waiting (listener); bytes, a close or an error (connection)
    kWakeStop = 2,      // the stop event is set
    kWakeExtra = 4,     // the extra event is set
    kWakeWritable = 8,  // the connection takes bytes again (only when asked for)
    kWakeAccept = 16,   // the listener has a connection waiting (WaitMany)
};

// How an accepted connection is set up.
struct ConnectionOptions {
    bool noDelay = true;
    int keepIdleS = 0;  // 0: no keepalive
    int keepIntervalS = 0;
    int keepCount = 0;
    int sendBufferBytes = 0;  // 0: the system's default
};

// An accepted connection, non-blocking. Closed when destroyed.
class TcpConnection {
public:
    virtual ~TcpConnection() = default;

    // Ok with received > 0; kWouldBlock when nothing is waiting, kClosed
    // when the peer closed, another kind when the connection failed.
    virtual Status Receive(char* buffer, size_t capacity, size_t& received) = 0;
    // Hands the system what it takes now: ok with sent > 0 (maybe fewer than
    // length); kWouldBlock when it takes nothing, another kind when the
    // connection is broken.
    virtual Status Send(const char* data, size_t length, size_t& sent) = 0;
    // Waits until the connection has bytes or a close (or, with
    // wantWritable, takes bytes again), the stop event or the extra event
    // (may be null) is set, at most timeoutMs (negative: no limit).
    virtual unsigned Wait(Event& stop, Event* extra, bool wantWritable, int timeoutMs) = 0;
    // Bytes handed to the system that the peer has not acknowledged yet;
    // a failure where the system cannot tell.
    virtual Status UnacknowledgedBytes(size_t& count) = 0;
    // The peer as "192.0.2.7:50312" or "[2001:db8::7]:50312", "" if unknown.
    virtual std::string PeerAddress() = 0;
    // A failure when an option could not be set (the connection works
    // without).
    virtual Status Configure(const ConnectionOptions& options) = 0;
};

// What a failed Listen says, by the step that failed; the server logs it as
// it is. After a failure to make the socket there is no socket whose
// closing is worth telling.
constexpr const char* kListenSocketFailed = "failed to create socket";
constexpr const char* kListenOptionsFailed = "WSASelectEvent failed";
constexpr const char* kListenBindFailed = "winsock bind failed";
constexpr const char* kListenListenFailed = "winsock listen failed";

class TcpListener {
public:
    virtual ~TcpListener() = default;
    // Creates the socket, lets it re-bind an address whose last connection
    // lingers, binds it and listens. On a failure the listener is closed, and
    // the message is the step's (kListenSocketFailed and the others) with the
    // system's codes for what went wrong (kBusy: the address is in use).
    virtual Status Listen(const SocketAddress& where) = 0;
    // The bound port (the system's choice when 0 was asked for), 0 if none.
    virtual uint16_t Port() const = 0;
    // Waits until a connection is waiting or the stop event is set, at most
    // timeoutMs (negative: no limit).
    virtual unsigned Wait(Event& stop, int timeoutMs) = 0;
    // One waiting connection, or null.
    virtual std::unique_ptr<TcpConnection> Accept() = 0;
};

// A listener of this system, not yet listening.
std::unique_ptr<TcpListener> NewTcpListener();

// One connection of a WaitMany and what the caller waits for on it: bytes
// or a close (readable), room to write (writable), or neither. A
// connection whose bytes the caller is not ready to take must not ask for
// readable, or the wait would end at once for bytes nobody reads.
struct WaitEntry {
    TcpConnection* connection = nullptr;
    bool readable = true;
    bool writable = false;
    unsigned woken = kWakeNone;  // out: kWakeSocket and kWakeWritable
};

// The most connections one WaitMany takes.
constexpr size_t kMaxWaitEntries = 64;

// One wait for the whole server: a connection waiting on the listener (null
// for none; kWakeAccept), what each entry asked for (its woken), the stop
// event (kWakeStop) and the extra event (may be null; kWakeExtra), at most
// timeoutMs (negative: no limit). Connections must come from the listener
// given, or from one of this system's listeners when it is null.
unsigned WaitMany(TcpListener* listener, WaitEntry* entries, size_t count, Event& stop, Event* extra,
                  int timeoutMs);

}  // namespace platform
