#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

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

// The last Winsock code a listener's failed step met, for the tests and
// the log; 0 after a listen that worked.
uint32_t LastListenError(const TcpListener& listener);

}  // namespace platform::windows
