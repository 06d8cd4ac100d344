#include "uecp/frame_encoding.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "uecp/crc16.h"

namespace {

// Nonzero when any of the eight bytes in x is 0xFD or above: such a byte has
// its top bit set and its low seven bits reach 0x80 when 3 is added, without
// a carry into the next byte.
inline std::uint64_t MarkerBytes(std::uint64_t x) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kThree = 0x0303030303030303ULL;
    constexpr std::uint64_t kTop = 0x8080808080808080ULL;
    return ((x & kLow7) + kThree) & x & kTop;
}

inline unsigned char* StuffByte(unsigned char b, unsigned char* o) {
    if (b >= uecp::kEscape) {
        *o++ = uecp::kEscape;
        *o++ = static_cast<unsigned char>(b - uecp::kEscape);
    } else {
        *o++ = b;
    }
    return o;
}

}  // namespace

void StuffFrame(const unsigned char* frame, int length, unsigned char* out, int* outLength) {
    if (length < 2 || frame == nullptr || out == nullptr) {
        if (outLength != nullptr) *outLength = 0;
        return;
    }
    unsigned char* o = out;
    *o++ = frame[0];
    const unsigned char* p = frame + 1;
    const unsigned char* end = frame + length - 1;
    // Most frames hold no marker bytes at all: copy eight at a time while
    // that lasts, and stuff byte by byte only the blocks that need it.
    while (end - p >= 8) {
        std::uint64_t x = 0;
        std::memcpy(&x, p, sizeof x);
        if (MarkerBytes(x) == 0) {
            std::memcpy(o, p, sizeof x);
            o += sizeof x;
        } else {
            for (int k = 0; k < 8; ++k) o = StuffByte(p[k], o);
        }
        p += 8;
    }
    while (p < end) o = StuffByte(*p++, o);
    *o++ = *end;
    if (outLength != nullptr) *outLength = static_cast<int>(o - out);
}

bool BuildFrame(unsigned char& sequenceCounter, const char* message, int length, unsigned char* out,
                int* outLength) {
    if (length < 0 || length > uecp::kMaxMessageLength || (message == nullptr && length > 0)) {
        if (outLength != nullptr) *outLength = 0;
        return false;
    }
    std::array<unsigned char, uecp::kMaxFrameLength> frame;  // NOLINT: filled before use
    frame[0] = uecp::kStart;
    frame[1] = 0x00;
    frame[2] = 0x00;
    frame[3] = sequenceCounter;
    frame[4] = static_cast<unsigned char>(length);
    if (length > 0) std::memcpy(&frame[5], message, static_cast<size_t>(length));
    const std::uint16_t crc = Crc16(&frame[1], 4 + length);
    frame[5 + length] = static_cast<unsigned char>(crc >> 8);
    frame[6 + length] = static_cast<unsigned char>(crc & 0xFFU);
    frame[7 + length] = uecp::kStop;
    StuffFrame(frame.data(), length + uecp::kFrameOverhead, out, outLength);
    sequenceCounter = static_cast<unsigned char>(sequenceCounter == 255 ? 1 : sequenceCounter + 1);
    return true;
}
