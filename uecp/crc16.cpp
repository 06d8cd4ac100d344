#include "uecp/crc16.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::uint16_t kPolynomial = 0x1021;
constexpr int kSlices = 16;

using Table = std::array<std::array<std::uint16_t, 256>, kSlices>;

// tables[k][x] is the register after feeding byte x followed by k zero bytes
// into a register that started at 0. Because the CRC is linear, the register
// after 16 bytes is the XOR of one lookup per byte, which lets the 16 loads
// run in parallel instead of each waiting on the previous byte's result.
constexpr Table MakeTables() {
    Table t{};
    for (unsigned x = 0; x < 256; ++x) {
        auto crc = static_cast<std::uint16_t>(x << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000U) != 0 ? (crc << 1) ^ kPolynomial
                                                                   : crc << 1);
        }
        t[0][x] = crc;
    }
    for (int k = 1; k < kSlices; ++k) {
        for (unsigned x = 0; x < 256; ++x) {
            const std::uint16_t prev = t[k - 1][x];
            t[k][x] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr Table kTables = MakeTables();

inline std::uint16_t Step(std::uint16_t crc, unsigned char b) {
    return static_cast<std::uint16_t>((crc << 8) ^ kTables[0][((crc >> 8) ^ b) & 0xFFU]);
}

}  // namespace

std::uint16_t Crc16(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) return 0x0000;
    std::uint16_t crc = 0xFFFF;
    const unsigned char* p = data;
    std::size_t left = static_cast<std::size_t>(length);
    while (left >= kSlices) {
        // The register enters as if XORed into the first two bytes of the block.
        const auto b0 = static_cast<unsigned>(p[0] ^ (crc >> 8));
        const auto b1 = static_cast<unsigned>(p[1] ^ (crc & 0xFFU));
        crc = static_cast<std::uint16_t>(
            kTables[15][b0] ^ kTables[14][b1] ^ kTables[13][p[2]] ^ kTables[12][p[3]] ^
            kTables[11][p[4]] ^ kTables[10][p[5]] ^ kTables[9][p[6]] ^ kTables[8][p[7]] ^
            kTables[7][p[8]] ^ kTables[6][p[9]] ^ kTables[5][p[10]] ^ kTables[4][p[11]] ^
            kTables[3][p[12]] ^ kTables[2][p[13]] ^ kTables[1][p[14]] ^ kTables[0][p[15]]);
        p += kSlices;
        left -= kSlices;
    }
    while (left-- > 0) crc = Step(crc, *p++);
    return static_cast<std::uint16_t>(~crc);
}

std::uint16_t Crc16Bytewise(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) return 0x0000;
    std::uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>((crc >> 8) | (crc << 8));
        crc ^= data[i];
        crc ^= static_cast<std::uint16_t>((crc & 0xFFU) >> 4);
        crc ^= static_cast<std::uint16_t>(crc << 12);
        crc ^= static_cast<std::uint16_t>((crc & 0xFFU) << 5);
    }
    return static_cast<std::uint16_t>(~crc);
}
