#include "server/client_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace client_socket {

bool Configure(int fd) {
    const int on = 1;
    bool ok = true;
    auto set = [&](int level, int name, int value) {
        ok = setsockopt(fd, level, name, &value, sizeof value) == 0 && ok;
    };
    // Groups are small frames that should leave at once, not wait for the
    // acknowledgement of the one before.
    set(IPPROTO_TCP, TCP_NODELAY, on);
    set(SOL_SOCKET, SO_KEEPALIVE, on);
    set(IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS);
    set(IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS);
    set(IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    set(SOL_SOCKET, SO_SNDBUF, kSendBufferBytes);
    return ok;
}

}  // namespace client_socket
