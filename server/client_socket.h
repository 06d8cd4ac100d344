#pragma once

#include "platform/tcp.h"

// How an accepted group-port connection is set up, and how long a peer may
// go without taking bytes before it is given up.
namespace client_socket {

// Keepalive probes start after kKeepIdleS of silence and repeat every
// kKeepIntervalS; after kKeepCount unanswered ones the connection fails:
// a vanished idle peer is found within kKeepIdleS + kKeepIntervalS *
// kKeepCount = 120 s.
constexpr int kKeepIdleS = 60;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 6;
// The send buffer asked for (the kernel doubles it). Without a bound the
// kernel grows it to megabytes, hours of a station's groups, and a backlog
// hides there from the stall watch and from a stop.
constexpr int kSendBufferBytes = 64 * 1024;

// No delay for small frames (groups should leave at once, not wait for the
// acknowledgement of the one before), keepalive and the bounded send buffer.
constexpr platform::ConnectionOptions Options() {
    platform::ConnectionOptions o;
    o.noDelay = true;
    o.keepIdleS = kKeepIdleS;
    o.keepIntervalS = kKeepIntervalS;
    o.keepCount = kKeepCount;
    o.sendBufferBytes = kSendBufferBytes;
    return o;
}

}  // namespace client_socket
