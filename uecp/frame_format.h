#pragma once

// Sizes and marker bytes of a UECP frame, shared by the encoder and the reader.
//
// Unstuffed frame: STA, ADD (2), SQC, MFL, MSG (MFL bytes), CRC (2, high byte
// first), STP. Every byte between STA and STP that equals one of the three
// marker bytes goes on the wire as 0xFD followed by 0x00, 0x01 or 0x02.

namespace uecp {

inline constexpr unsigned char kStart = 0xFE;
inline constexpr unsigned char kStop = 0xFF;
inline constexpr unsigned char kEscape = 0xFD;

inline constexpr int kMaxMessageLength = 255;
// STA, ADD, SQC, MFL, CRC and STP around the message field.
inline constexpr int kFrameOverhead = 8;
inline constexpr int kMaxFrameLength = kMaxMessageLength + kFrameOverhead;  // 263
// Every byte between STA and STP doubled: 2 * (255 + 6) + 2.
inline constexpr int kMaxStuffedFrameLength = 2 * (kMaxMessageLength + 6) + 2;  // 524

// Room the caller's buffer needs for a stuffed frame around a message of
// messageLength bytes.
constexpr int StuffedFrameCapacity(int messageLength) { return 2 * messageLength + 14; }

}  // namespace uecp
