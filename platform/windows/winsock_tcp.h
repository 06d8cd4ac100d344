#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "platform/windows/event.h"

// The group port's sockets on Winsock: a listener whose accept readiness and
// a connection whose data and close readiness are network events
// (WSAEventSelect), so that one WaitForMultipleObjects covers the socket,
// the device's append event and the stop event.
namespace platform::windows {

// Winsock for the life of the object (WSAStartup 2.2 / WSACleanup).
class WinsockSession {
public:
    WinsockSession();
    ~WinsockSession();
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    // 0 when Winsock started, else its error code.
    uint32_t Error() const { return error; }

private:
    uint32_t error = 0;
};

// A socket with its own network event, both closed by the destructor.
class SelectedSocket {
public:
    SelectedSocket() = default;
    ~SelectedSocket() { Close(); }
    SelectedSocket(const SelectedSocket&) = delete;
    SelectedSocket& operator=(const SelectedSocket&) = delete;

    // Takes the socket and selects the events on a new network event, which
    // also makes the socket non-blocking. A Winsock code on failure (the
    // socket is then closed).
    uint32_t Attach(SOCKET s, long events);
    void Close();
    bool Valid() const { return socket != INVALID_SOCKET; }
    SOCKET Get() const { return socket; }
    HANDLE NetworkEvent() const { return event; }
    // Clears the network event and returns which events it recorded.
    long TakeEvents();

private:
    SOCKET socket = INVALID_SOCKET;
    HANDLE event = nullptr;
};

// The accepted client: a receive that never waits and a send that keeps
// trying until all bytes are gone or the write time-out has passed.
class TcpConnection {
public:
    explicit TcpConnection(SOCKET s);
    // 0 when the connection's network event could be set up.
    uint32_t Error() const { return error; }

    // True with received > 0 for data, true with 0 when nothing is waiting,
    // false when the peer closed the connection or it failed.
    bool Receive(uint8_t* buffer, size_t capacity, size_t& received);
    // True when all bytes went out within timeoutMs on the clock's ticks.
    bool Send(const uint8_t* data, size_t length, uint32_t timeoutMs, Clock& clock);
    // Set when data arrived or the peer closed.
    HANDLE NetworkEvent() const { return socket.NetworkEvent(); }
    void TakeEvents() { socket.TakeEvents(); }

private:
    SelectedSocket socket;
    uint32_t error = 0;
};

// The step at which setting up a listener failed.
enum class ListenStep { None, Socket, EventSelect, Bind, Listen };

class TcpListener {
public:
    // Creates the socket, binds it exclusively to the port on every local
    // IPv4 address and listens with the system's largest backlog. Returns 0
    // or the Winsock code, with the failed step in *step when given; the
    // listener is then closed.
    uint32_t Listen(uint16_t port, ListenStep* step = nullptr);
    void Close() { socket.Close(); }
    bool Listening() const { return socket.Valid(); }
    // The bound port (the system's choice when 0 was asked for).
    uint16_t Port() const;
    HANDLE AcceptEvent() const { return socket.NetworkEvent(); }
    // One waiting connection, or null with the Winsock code in *error.
    std::unique_ptr<TcpConnection> Accept(uint32_t* error = nullptr);

private:
    SelectedSocket socket;
};

// What ended the one wait.
enum class Wake { Socket, Append, Stop, Timeout, Failed };

// Waits for the socket's network event, the append event (may be null: no
// device) and the stop event, in that order of precedence when several are
// set. timeoutMs negative waits forever.
Wake WaitForSocketOrEvents(HANDLE socketEvent, Event* append, Event& stop, int timeoutMs);

}  // namespace platform::windows
