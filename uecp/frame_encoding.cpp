#include "uecp/frame_encoding.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "uecp/crc16.h"

void StuffFrame(const unsigned char* frame, int length, unsigned char* out, int* outLength) {
    if (length < 2 || frame == nullptr || out == nullptr) {
        if (outLength != nullptr) *outLength = 0;
        return;
    }
    unsigned char* o = out;
    *o++ = frame[0];
    const unsigned char* end = frame + length - 1;
    for (const unsigned char* p = frame + 1; p < end; ++p) {
        const unsigned char b = *p;
        if (b >= uecp::kEscape) {
            *o++ = uecp::kEscape;
            *o++ = static_cast<unsigned char>(b - uecp::kEscape);
        } else {
            *o++ = b;
        }
    }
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
