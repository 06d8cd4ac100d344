#include "uecp/frame_decoding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "uecp/crc16.h"

AutoFrameBuffer::AutoFrameBuffer(FrameSink* sink) : sink(sink) {}

AutoFrameBuffer::~AutoFrameBuffer() = default;

void AutoFrameBuffer::OnFrameComplete() {
    if (sink != nullptr) sink->OnFrame(buffer.data(), count, this);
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
            if (collecting && sink != nullptr) sink->OnFrameDiscarded();
            count = 0;
            collecting = true;
        }
        buffer[static_cast<size_t>(count++)] = static_cast<char>(b);
        if (b == uecp::kStop) {
            OnFrameComplete();
            collecting = false;
            count = 0;
        } else if (count >= uecp::kMaxStuffedFrameLength) {
            if (sink != nullptr) sink->OnFrameDiscarded();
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
        // Copy the run up to the next escape byte in one go.
        const void* hit = std::memchr(frame + i, uecp::kEscape, static_cast<size_t>(last - i));
        const int run =
            hit == nullptr ? last - i
                           : static_cast<int>(static_cast<const unsigned char*>(hit) - (frame + i));
        std::memmove(out + j, frame + i, static_cast<size_t>(run));
        i += run;
        j += run;
        if (i >= last) break;
        // frame[i] is 0xFD. The escaped byte must lie before the last byte:
        // the stop byte is never consumed as part of an escape.
        unsigned char c = uecp::kEscape;
        if (i + 1 < last && frame[i + 1] <= 0x02) {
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

FrameData* DecodeUnstuffed(const unsigned char* d, int n) {
    // Only the bytes between STA and STP carry fields; anything a short frame
    // does not reach reads as 0.
    const int stop = n - 1;
    auto at = [&](int i) -> unsigned { return i >= 1 && i < stop ? d[i] : 0U; };

    const auto mfl = static_cast<int>(at(4));
    const int carried = std::clamp(stop - 5, 0, mfl);
    FrameData* result = nullptr;
    if (carried == mfl) {
        result = new FrameData(mfl, reinterpret_cast<const char*>(d + 5));
    } else {
        result = new FrameData(mfl, nullptr);  // the bytes not carried stay 0
        if (carried > 0) std::memcpy(result->GetData(), d + 5, static_cast<size_t>(carried));
    }
    result->sequence = static_cast<unsigned char>(at(3));
    // STA, two CRC bytes and STP: anything shorter has no CRC field at all.
    if (n >= 4) {
        const auto received = static_cast<std::uint16_t>((d[n - 3] << 8) | d[n - 2]);
        result->crcOk = received == 0x5253 || Crc16(d + 1, n - 4) == received;
    }
    result->lengthOk = n == mfl + uecp::kFrameOverhead;
    return result;
}

}  // namespace

FrameData* DecodeFrame(const char* frame, int length) {
    if (frame == nullptr || length <= 0) return new FrameData();
    const auto* in = reinterpret_cast<const unsigned char*>(frame);
    // Most frames carry no escape at all; they are their own unstuffed form.
    if (length < 3 ||
        std::memchr(in + 1, uecp::kEscape, static_cast<size_t>(length - 2)) == nullptr) {
        return DecodeUnstuffed(in, length);
    }
    int n = 0;
    if (length <= uecp::kMaxStuffedFrameLength) {
        // Not zeroed: only the bytes that unstuffing writes are read.
        std::array<unsigned char, uecp::kMaxStuffedFrameLength> work;
        UnstuffFrame(in, length, work.data(), &n);
        return DecodeUnstuffed(work.data(), n);
    }
    // No assembler delivers a frame this long, but a direct caller may pass
    // one; it must not overrun the fixed buffer.
    std::vector<unsigned char> work(static_cast<size_t>(length));
    UnstuffFrame(in, length, work.data(), &n);
    return DecodeUnstuffed(work.data(), n);
}

std::unique_ptr<FrameData> DecodeFrameUnique(const char* frame, int length) {
    return std::unique_ptr<FrameData>(DecodeFrame(frame, length));
}
