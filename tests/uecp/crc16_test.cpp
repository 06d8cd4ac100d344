/*
 * Pins the frame checksum in two ways: fixed inputs with known results, and agreement between the
 * fast form and the byte-at-a-time form. The known inputs run from the address bytes to the end of
 * the message, without start byte, CRC or stop byte. Both forms must give the same answers for
 * empty or negative lengths too, because the decoder's tests rely on nothing giving 0.
 */
#include "uecp/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "frame_test_util.h"

namespace {

using frametest::Bytes;
using frametest::Hex;

struct CrcCase {
    const char* name;
    Bytes data;
    std::uint16_t crc;
};

TEST(Crc16, KnownValues) {
    const std::string digits = "123456789";
    const CrcCase cases[] = {
        {"check string", Bytes(digits.begin(), digits.end()), 0xD64E},
        {"header and abc, counter 1", Hex("00 00 01 03 61 62 63"), 0xA26A},
        {"header and abc, counter 254", Hex("00 00 FE 03 61 62 63"), 0xF8C5},
        {"abc with MFL 2", Hex("00 00 01 02 61 62 63"), 0xD4DE},
        {"group frame from a capture", Hex("00 00 2A 02 18 00"), 0x4AB0},
        {"255 bytes of FF, counter 1",
         [] {
             // 255 is the largest value the one-byte length can hold, so this is the longest
             // message.
             Bytes b = Hex("00 00 01 FF");
             b.insert(b.end(), 255, 0xFF);
             return b;
         }(),
         0x69D6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crc16(c.data.data(), static_cast<int>(c.data.size())), c.crc) << c.name;
        EXPECT_EQ(Crc16Bytewise(c.data.data(), static_cast<int>(c.data.size())), c.crc) << c.name;
    }
}

TEST(Crc16, NothingToCheckGivesZero) {
    const unsigned char byte = 0x31;
    for (int length : {0, -1, -1000}) {
        EXPECT_EQ(Crc16(&byte, length), 0x0000) << length;
        EXPECT_EQ(Crc16Bytewise(&byte, length), 0x0000) << length;
    }
    // A null pointer gives 0 even with a positive length, so it is not read.
    EXPECT_EQ(Crc16(nullptr, 5), 0x0000);
}

// The sliced form must give the byte-at-a-time value for every length and
// alignment, including the tails shorter than one slice.
TEST(Crc16, FastFormMatchesBytewiseForm) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated. The highest
    // read ends at 15 + 300 = 315, well inside the 600 bytes.
    std::mt19937 rng(1234);
    Bytes data(600);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    for (int offset = 0; offset < 16; ++offset) {
        for (int length = 0; length <= 300; ++length) {
            ASSERT_EQ(Crc16(data.data() + offset, length), Crc16Bytewise(data.data() + offset, length))
                << "offset " << offset << " length " << length;
        }
    }
}

}  // namespace
