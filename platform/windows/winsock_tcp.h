#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/tcp.h"

// The group port's sockets on Winsock: a listener whose accept readiness and
// a connection whose data, close and room to write are network events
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

// Winsock for the rest of the process, started by the first caller; the
// code WSAStartup gave (0: started).
uint32_t StartWinsockOnce();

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

// What a connection's TCP says about the bytes it sent (TCP_INFO_v0).
struct TcpSendFigures {
    uint64_t bytesOut = 0;       // put on the wire, retransmissions included
    uint32_t bytesRetrans = 0;   // of those, sent again
    uint32_t bytesInFlight = 0;  // sent, not yet acknowledged
    uint32_t sendWindow = 0;     // what the peer's window takes now
};

// Reads the figures of a connected socket: WSAIoctl SIO_TCP_INFO (Windows 10
// 1703 and later) in production. A Winsock code, 0 on success.
using TcpInfoQuery = std::function<uint32_t(SOCKET, TcpSendFigures&)>;
uint32_t QueryTcpInfo(SOCKET s, TcpSendFigures& figures);

// The connection the listener makes of an accepted socket, with its figures
// read through `query`; null when the socket cannot be set up (it is then
// closed).
std::unique_ptr<TcpConnection> NewWinsockConnection(SOCKET accepted, TcpInfoQuery query);

}  // namespace platform::windows
