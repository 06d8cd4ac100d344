#pragma once

#include <memory>

#include "platform/tcp.h"

namespace platform {

// Wraps a connected, non-blocking TCP socket (a socket handed over by
// another process, or one a test made); the connection owns and closes it.
std::unique_ptr<TcpConnection> AdoptTcpConnection(int fd);

}  // namespace platform
