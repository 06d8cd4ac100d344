#pragma once

#include "uecp/frame_format.h"

// Writes the stuffed form of a complete unstuffed frame of `length` bytes to
// `out` and its length to *outLength. The first and last byte (STA and STP)
// are copied as they are; every byte between them that is 0xFD, 0xFE or 0xFF
// becomes 0xFD 0x00, 0xFD 0x01 or 0xFD 0x02. `out` must hold 2 * length - 2
// bytes and must not overlap `frame`. A length below 2 is no frame: nothing
// is written and *outLength is 0.
void StuffFrame(const unsigned char* frame, int length, unsigned char* out, int* outLength);

// Builds the frame around `length` message bytes (address 0, SQC from
// `sequenceCounter`, MFL, CRC, STP), stuffs it into `out`, stores the number
// of bytes to send in *outLength and advances `sequenceCounter` (1..255, then
// 1 again; never 0). `out` must hold uecp::StuffedFrameCapacity(length) bytes.
// Uses a fixed working buffer on the stack and no heap.
//
// A length outside 0..255 cannot be described by the one-byte MFL: nothing is
// written, *outLength is 0, the counter is left alone and the result is false.
bool BuildFrame(unsigned char& sequenceCounter, const char* message, int length, unsigned char* out,
                int* outLength);
