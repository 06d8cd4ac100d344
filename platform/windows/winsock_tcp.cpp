#include "platform/windows/winsock_tcp.h"

#include <ws2tcpip.h>

#include <climits>

namespace platform::windows {

WinsockSession::WinsockSession() {
    WSADATA data{};
    error = static_cast<uint32_t>(WSAStartup(MAKEWORD(2, 2), &data));
}

WinsockSession::~WinsockSession() {
    if (error == 0) WSACleanup();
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

TcpConnection::TcpConnection(SOCKET s) {
    // An accepted socket inherits the listener's selection (accept only);
    // the connection wants to wake for data and for the peer's close.
    error = socket.Attach(s, FD_READ | FD_CLOSE);
}

bool TcpConnection::Receive(uint8_t* buffer, size_t capacity, size_t& received) {
    received = 0;
    const int asked = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
    const int n = recv(socket.Get(), reinterpret_cast<char*>(buffer), asked, 0);
    if (n > 0) {
        received = static_cast<size_t>(n);
        return true;
    }
    return n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
}

bool TcpConnection::Send(const uint8_t* data, size_t length, uint32_t timeoutMs, Clock& clock) {
    if (length == 0) return true;
    const uint32_t start = clock.TickCount();
    size_t sent = 0;
    for (;;) {
        const size_t left = length - sent;
        const int asked = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        const int n = send(socket.Get(), reinterpret_cast<const char*>(data + sent), asked, 0);
        if (n > 0) sent += static_cast<size_t>(n);
        if (sent >= length) return true;
        if (ElapsedMs(clock.TickCount(), start) > timeoutMs) return false;
    }
}

uint32_t TcpListener::Listen(uint16_t port, ListenStep* step) {
    auto fail = [&](ListenStep at) {
        const uint32_t e = static_cast<uint32_t>(WSAGetLastError());
        socket.Close();
        if (step != nullptr) *step = at;
        return e;
    };
    if (step != nullptr) *step = ListenStep::None;
    Close();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail(ListenStep::Socket);
    // Exclusive, not SO_REUSEADDR: on Windows SO_REUSEADDR lets a second
    // socket bind the same port and take over its connections, while a
    // port whose last connection sits in TIME_WAIT binds here anyway.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    if (const uint32_t e = socket.Attach(s, FD_ACCEPT); e != 0) {
        if (step != nullptr) *step = ListenStep::EventSelect;
        return e;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR)
        return fail(ListenStep::Bind);
    if (listen(socket.Get(), SOMAXCONN) == SOCKET_ERROR) return fail(ListenStep::Listen);
    return 0;
}

uint16_t TcpListener::Port() const {
    sockaddr_in address{};
    int size = sizeof address;
    if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &size) == SOCKET_ERROR)
        return 0;
    return ntohs(address.sin_port);
}

std::unique_ptr<TcpConnection> TcpListener::Accept(uint32_t* error) {
    // Clears the manual-reset accept event before the accept, so that a
    // connection arriving after it sets the event again.
    socket.TakeEvents();
    SOCKET s = accept(socket.Get(), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        if (error != nullptr) *error = static_cast<uint32_t>(WSAGetLastError());
        return nullptr;
    }
    auto connection = std::make_unique<TcpConnection>(s);
    if (connection->Error() != 0) {
        if (error != nullptr) *error = connection->Error();
        return nullptr;
    }
    if (error != nullptr) *error = 0;
    return connection;
}

Wake WaitForSocketOrEvents(HANDLE socketEvent, Event* append, Event& stop, int timeoutMs) {
    HANDLE handles[3];
    Wake meaning[3];
    DWORD count = 0;
    handles[count] = socketEvent;
    meaning[count++] = Wake::Socket;
    if (append != nullptr) {
        handles[count] = append->Handle();
        meaning[count++] = Wake::Append;
    }
    handles[count] = stop.Handle();
    meaning[count++] = Wake::Stop;
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE,
                                           timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r == WAIT_TIMEOUT) return Wake::Timeout;
    if (r < WAIT_OBJECT_0 + count) return meaning[r - WAIT_OBJECT_0];
    return Wake::Failed;
}

}  // namespace platform::windows
