#include "server/client_connection.h"

#include <algorithm>

#include "platform/clock.h"

ClientConnection::ClientConnection(std::unique_ptr<platform::TcpConnection> c, std::string a, uint64_t o)
    : connection(std::move(c)), address(std::move(a)), order(o) {}

void ClientConnection::Queue(const unsigned char* data, size_t length) {
    // What was sent is dropped from the front only when the buffer has to
    // grow, so a flush costs no move.
    if (outStart > 0 && out.size() + length > out.capacity()) {
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outStart));
        outStart = 0;
    }
    out.insert(out.end(), data, data + length);
}

bool ClientConnection::Flush() {
    if (failed) return false;
    while (Pending() > 0) {
        size_t n = 0;
        const platform::Status sent =
            connection->Send(reinterpret_cast<const char*>(out.data() + outStart), Pending(), n);
        outStart += n;
        bytesSent += n;
        if (sent.Is(platform::ErrorKind::kWouldBlock)) break;
        if (!sent.ok()) {
            failed = true;
            return false;
        }
    }
    if (Pending() == 0) {
        out.clear();
        outStart = 0;
    }
    return true;
}

bool ClientConnection::Receive(char* buffer, size_t capacity, size_t& received) {
    received = 0;
    const platform::Status status = connection->Receive(buffer, capacity, received);
    // Nothing waiting is no failure; a close by the peer and a broken
    // connection both end it.
    return status.ok() || status.Is(platform::ErrorKind::kWouldBlock);
}

bool ClientConnection::Stalled(uint32_t now, bool dataWaits) {
    if (looked && ElapsedMs(now, lastLook) < kLookIntervalMs) return false;
    size_t unacknowledged = 0;
    const bool known = connection->UnacknowledgedBytes(unacknowledged).ok();
    if (!known) unacknowledged = 0;
    // What the peer has taken: acknowledged where the system tells, else
    // what the system accepted from us (its buffer then hides a little).
    const uint64_t taken = bytesSent - unacknowledged;
    const bool waits = dataWaits || Pending() > 0 || unacknowledged > 0;
    looked = true;
    if (!waits || !watching || taken != takenSeen) {
        watching = waits;
        takenSeen = taken;
        stalledMs = 0;
        lastLook = now;
        return false;
    }
    stalledMs += std::min<uint32_t>(ElapsedMs(now, lastLook), kMaxLookGapMs);
    lastLook = now;
    return stalledMs >= kStallLimitMs;
}
