#include "uecp/frame_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "uecp/crc16.h"

AutoFrameBuffer::AutoFrameBuffer(FrameReader* reader) : reader(reader) {}

AutoFrameBuffer::~AutoFrameBuffer() = default;

void AutoFrameBuffer::OnFrameComplete() {
    if (reader != nullptr) reader->OnFrame(buffer.data(), count, this);
}

void AutoFrameBuffer::AddBytes(const char* data, int length) {
    if (data == nullptr || length <= 0) return;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = p + length;
    while (p < end) {
        if (!collecting) {
            // Hunting: skip to the next start byte.
            p = static_cast<const unsigned char*>(
                std::memchr(p, uecp::kStart, static_cast<size_t>(end - p)));
            if (p == nullptr) return;
        }
        const unsigned char b = *p++;
        if (b == uecp::kStart) {
            if (collecting && reader != nullptr) reader->OnFrameDiscarded();
            count = 0;
            collecting = true;
        }
        buffer[static_cast<size_t>(count++)] = static_cast<char>(b);
        if (b == uecp::kStop) {
            OnFrameComplete();
            collecting = false;
            count = 0;
        } else if (count >= uecp::kMaxStuffedFrameLength) {
            if (reader != nullptr) reader->OnFrameDiscarded();
            collecting = false;
            count = 0;
        }
    }
}

FrameData::FrameData(int size, const char* init) : ByteBuffer(size, init) {}

void UnstuffFrame(const unsigned char* frame, int length, unsigned char* out, int* outLength) {
    if (frame == nullptr || out == nullptr || length <= 0) {
        if (outLength != nullptr) *outLength = 0;
        return;
    }
    out[0] = frame[0];
    if (length == 1) {
        if (outLength != nullptr) *outLength = 1;
        return;
    }
    const int last = length - 1;
    int i = 1;
    int j = 1;
    while (i < last) {
        unsigned char c = frame[i];
        // The escaped byte must lie before the last byte: the stop byte is
        // never consumed as part of an escape.
        if (c == uecp::kEscape && i + 1 < last && frame[i + 1] <= 0x02) {
            c = static_cast<unsigned char>(uecp::kEscape + frame[i + 1]);
            ++i;
        }
        out[j++] = c;
        ++i;
    }
    out[j++] = frame[last];
    if (outLength != nullptr) *outLength = j;
}

namespace {

void DecodeUnstuffed(const unsigned char* d, int n, FrameData& result) {
    // Only the bytes between STA and STP carry fields; anything a short frame
    // does not reach reads as 0.
    const int bodyEnd = n - 1;  // index of the stop byte
    auto at = [&](int i) -> unsigned { return i >= 1 && i < bodyEnd ? d[i] : 0U; };

    const auto mfl = static_cast<int>(at(4));
    result.SetSize(mfl);
    if (mfl > 0) {
        const int carried = std::clamp(bodyEnd - 5, 0, mfl);
        if (carried > 0) std::memcpy(result.GetData(), d + 5, static_cast<size_t>(carried));
    }
    result.sequence = static_cast<unsigned char>(at(3));
    // STA, two CRC bytes and STP: anything shorter has no CRC field at all.
    if (n >= 4) {
        const auto received = static_cast<std::uint16_t>((d[n - 3] << 8) | d[n - 2]);
        result.crcOk = received == 0x5253 || Crc16(d + 1, n - 4) == received;
    }
    result.lengthOk = n == mfl + uecp::kFrameOverhead;
}

}  // namespace

FrameData* DecodeFrame(const char* frame, int length) {
    auto* result = new FrameData();
    if (frame == nullptr || length <= 0) return result;
    const auto* in = reinterpret_cast<const unsigned char*>(frame);
    int n = 0;
    if (length <= uecp::kMaxStuffedFrameLength) {
        std::array<unsigned char, uecp::kMaxStuffedFrameLength> work;  // NOLINT: filled by unstuffing
        UnstuffFrame(in, length, work.data(), &n);
        DecodeUnstuffed(work.data(), n, *result);
    } else {
        // No assembler delivers a frame this long, but a direct caller may
        // pass one; it must not overrun the fixed buffer.
        std::vector<unsigned char> work(static_cast<size_t>(length));
        UnstuffFrame(in, length, work.data(), &n);
        DecodeUnstuffed(work.data(), n, *result);
    }
    return result;
}

std::unique_ptr<FrameData> DecodeFrameUnique(const char* frame, int length) {
    return std::unique_ptr<FrameData>(DecodeFrame(frame, length));
}
