#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp.h"

// One accepted client of the group port: its socket, the bytes queued for
// it that the system has not taken yet, and its stall watch. Nothing here
// blocks: the server thread queues, flushes what the socket takes and waits
// for room together with everything else, so a slow client holds up no one.
class ClientConnection {
public:
    ClientConnection(std::unique_ptr<platform::TcpConnection> connection, std::string address, uint64_t order);
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // "192.0.2.7:50312" or "[2001:db8::7]:50312".
    const std::string& Address() const { return address; }
    // Grows with each accepted client: the smaller, the longer connected.
    uint64_t Order() const { return order; }
    platform::TcpConnection& Socket() { return *connection; }

    // Adds bytes to the end of what goes out; nothing is sent here.
    void Queue(const unsigned char* data, size_t length);
    // Bytes queued that the system has not taken yet.
    size_t Pending() const { return out.size() - outStart; }
    // Hands the system what it takes now; false when the connection failed.
    bool Flush();

    // Non-blocking receive: true with received 0 when nothing is waiting,
    // false when the peer closed or the socket failed.
    bool Receive(char* buffer, size_t capacity, size_t& received);

    // True once data has waited kStallLimitMs (counted on the tick counter)
    // while the peer took none of it: bytes unacknowledged in the system
    // (where it tells), bytes queued here, or dataWaits (a backlog the
    // caller keeps for this client). Looks at most every kLookIntervalMs;
    // the time between two looks counts at most kMaxLookGapMs, so that a
    // jump of the counter is not taken for a peer that stopped reading.
    bool Stalled(uint32_t now, bool dataWaits);
    static constexpr uint32_t kStallLimitMs = 10000;
    static constexpr uint32_t kLookIntervalMs = 250;
    static constexpr uint32_t kMaxLookGapMs = 3000;
    // True while the stall watch counts: the caller wakes to look again.
    bool Watching() const { return watching; }

    // Set when the connection is to end; the server closes it after the
    // pass, with the reason in its log.
    void End(const char* why) {
        if (endReason == nullptr) endReason = why;
    }
    bool Ending() const { return endReason != nullptr; }
    const char* EndReason() const { return endReason; }

private:
    std::unique_ptr<platform::TcpConnection> connection;
    const std::string address;
    const uint64_t order;
    std::vector<unsigned char> out;
    size_t outStart = 0;
    uint64_t bytesSent = 0;
    bool failed = false;
    const char* endReason = nullptr;
    // The stall watch.
    bool watching = false;
    bool looked = false;
    uint64_t takenSeen = 0;
    uint32_t stalledMs = 0;
    uint32_t lastLook = 0;
};
