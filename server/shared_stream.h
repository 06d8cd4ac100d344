#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// The group and status messages every client receives, each built once:
// a ring of message fields numbered from 0 up. A client keeps only the
// number of the next message it is to get (and its own sequence counter,
// applied when the message is framed for it). The ring holds the last
// Capacity() messages; a client whose next message has been overwritten
// has fallen past its backlog.
class SharedStream {
public:
    // The longest message field a slot holds (the status message, 18 bytes,
    // is the longest the stream carries).
    static constexpr int kMaxMessage = 31;

    explicit SharedStream(size_t capacity) : slots(capacity) {}

    // Appends one message field of 1 to kMaxMessage bytes; false (nothing
    // appended) for any other length.
    bool Append(const unsigned char* message, int length) {
        if (length <= 0 || length > kMaxMessage) return false;
        Slot& s = slots[head % slots.size()];
        s.length = static_cast<unsigned char>(length);
        std::memcpy(s.bytes, message, static_cast<size_t>(length));
        ++head;
        return true;
    }
    // The number the next appended message gets.
    uint64_t End() const { return head; }
    // The oldest number still held.
    uint64_t Begin() const { return head > slots.size() ? head - slots.size() : 0; }
    size_t Capacity() const { return slots.size(); }
    bool Holds(uint64_t number) const { return number >= Begin() && number < head; }
    // The message numbered n, which Holds.
    const unsigned char* Message(uint64_t n, int& length) const {
        const Slot& s = slots[n % slots.size()];
        length = s.length;
        return s.bytes;
    }

private:
    struct Slot {
        unsigned char length = 0;
        unsigned char bytes[kMaxMessage] = {};
    };
    std::vector<Slot> slots;
    uint64_t head = 0;
};
