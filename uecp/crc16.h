#pragma once

#include <cstdint>

// The UECP frame check: CRC-16 with generator 0x1021, initial value 0xFFFF,
// most significant bit first, no reflection, result inverted (the catalogue
// name is CRC-16/GENIBUS). A length of 0 or less gives 0x0000.
std::uint16_t Crc16(const unsigned char* data, int length);

// The same value computed one byte at a time with no table. Kept as the
// reference that the fast form is checked against.
std::uint16_t Crc16Bytewise(const unsigned char* data, int length);
