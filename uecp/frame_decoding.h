#pragma once

#include <array>
#include <memory>

#include "uecp/byte_buffer.h"
#include "uecp/frame_format.h"

class AutoFrameBuffer;

// Receives what an AutoFrameBuffer assembles. Both calls run synchronously
// inside AddBytes, on the thread that feeds the bytes.
class FrameSink {
public:
    virtual ~FrameSink() = default;

    // One complete frame, STA to STP inclusive, still stuffed. `frame` points
    // into the assembler's own buffer and is valid only until this returns.
    virtual void OnFrame(const char* frame, int length, AutoFrameBuffer* source) = 0;
    // A partly collected frame was dropped: cut short by a new start byte, or
    // longer than any frame can be.
    virtual void OnFrameDiscarded() {}

protected:
    FrameSink() = default;
    FrameSink(const FrameSink&) = default;
    FrameSink& operator=(const FrameSink&) = default;
};

// Assembles an unstructured byte stream into complete stuffed frames. Bytes
// before a start byte are dropped; a start byte inside a frame abandons the
// frame so far; a frame that reaches the longest possible stuffed length
// without its stop byte is dropped. Allocates nothing.
class AutoFrameBuffer {
public:
    // `sink` is not owned and may be null (frames are then only counted off).
    explicit AutoFrameBuffer(FrameSink* sink);
    AutoFrameBuffer(const AutoFrameBuffer&) = delete;
    AutoFrameBuffer& operator=(const AutoFrameBuffer&) = delete;
    virtual ~AutoFrameBuffer();

    // Feeds `length` received bytes; nothing happens for 0 or less.
    void AddBytes(const char* data, int length);

    bool IsCollecting() const { return collecting; }
    int GetCount() const { return count; }

protected:
    // Hands the collected frame to the sink.
    virtual void OnFrameComplete();

    const char* GetFrame() const { return buffer.data(); }

private:
    std::array<char, uecp::kMaxStuffedFrameLength> buffer{};
    int count = 0;
    bool collecting = false;
    FrameSink* sink;
};

// A decoded frame: the bytes are the message field (MFL bytes).
class FrameData : public ByteBuffer {
public:
    explicit FrameData(int size = 0, const char* init = nullptr);

    // The CRC field matched the CRC of the bytes between STA and the CRC
    // field, or held the letters "RS" (0x52 0x53).
    bool crcOk = false;
    // The unstuffed frame was exactly MFL + 8 bytes long.
    bool lengthOk = false;
    // The frame's sequence counter (SQC).
    unsigned char sequence = 0;
};

// The reverse of StuffFrame: the first and last byte are copied as they are;
// between them 0xFD 0x00, 0xFD 0x01 and 0xFD 0x02 become 0xFD, 0xFE and 0xFF.
// Any other 0xFD stays a literal 0xFD, and the last byte is never taken as
// the second half of an escape. `out` must hold `length` bytes; the result is
// never longer than the input. A length of 0 or less gives nothing.
void UnstuffFrame(const unsigned char* frame, int length, unsigned char* out, int* outLength);

// Decodes one complete stuffed frame as delivered to FrameSink::OnFrame.
// The result is created on the heap and belongs to the caller. Never fails:
// a frame with a wrong CRC or length is decoded all the same and marked by
// crcOk and lengthOk. Fields that a short frame does not carry read as 0, and
// nothing outside the given bytes is read.
FrameData* DecodeFrame(const char* frame, int length);

// DecodeFrame with the ownership spelled out.
std::unique_ptr<FrameData> DecodeFrameUnique(const char* frame, int length);
