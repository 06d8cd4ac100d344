// The monitor's decoding and command forms: what a client sees and sends.
#include "tools/uecp-monitor/group_port_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Each row is decoded once and printed twice, so line and hexLine pin the plain output and the hex
// log of the same message.
struct LineCase {
    const char* name;
    Bytes field;
    unsigned char sqc;
    const char* line;
    const char* hexLine;
};

// The option word is split: its low half goes to bytes 16 and 17, its high half to bytes 84 and
// 85, each high byte first. 0x0001ABCD gives AB CD and 00 01. The first five bytes equal those of
// the status row, so the decoder must tell the two apart by what follows, here 86 bytes in all
// against 18.
Bytes Opening(uint32_t option) {
    Bytes b(86, 0);
    b[0] = 0x2D, b[1] = 0x10, b[2] = 0x4B, b[3] = 0x4D, b[4] = 0x58;
    b[16] = static_cast<unsigned char>(option >> 8), b[17] = static_cast<unsigned char>(option);
    b[84] = static_cast<unsigned char>(option >> 24), b[85] = static_cast<unsigned char>(option >> 16);
    return b;
}

// 0x77 is 119, the number of bytes after the first two. Bytes 5 to 8 hold 0x000155CC, high byte
// first, which is the 87500 expected as report3; byte 22 is read as status1.
Bytes Reply60() {
    Bytes b(121, 0);
    b[0] = 0x2D, b[1] = 0x77, b[2] = 0x4B, b[3] = 0x4D, b[4] = 0x60;
    b[5] = 0x00, b[6] = 0x01, b[7] = 0x55, b[8] = 0xCC, b[22] = 0x20;
    return b;
}

TEST(GroupPortClient, OneLinePerMessage) {
    // In a long group the last byte carries two error bits per block, block A lowest: 0xC0 reads
    // as 0 0 0 3 and 0x05 as 1 1 0 0. The hex log dashes a block with errors; the plain form keeps
    // the words and dashes only the PI and type. The type comes from block B: 2408 has 2 on top
    // and bit 11 clear, so 2A, while 0808 has bit 11 set, so 0B.
    const LineCase cases[] = {
        {"opening", Opening(0x0001ABCD), 1, "SQC 1 opening option 0x0001ABCD (long groups)",
         "% SQC 1 opening option 0x0001ABCD (long groups)"},
        {"short group", {0x2D, 0x0B, 0x4B, 0x4D, 0x61, 0xD3, 0xA3, 0x24, 0x08, 0xE0, 0xCD, 0x20, 0x20}, 3,
         "SQC 3 group PI D3A3 type 2A D3A3 2408 E0CD 2020", "D3A3 2408 E0CD 2020"},
        {"long group, D errored", {0x2D, 0x0C, 0x4B, 0x4D, 0x61, 0xD3, 0xA3, 0x08, 0x08, 0xE0, 0xCD, 0x20, 0x20, 0xC0},
         4, "SQC 4 group PI D3A3 type 0B D3A3 0808 E0CD 2020 errors 0 0 0 3", "D3A3 0808 E0CD ----"},
        {"long group, A and B errored",
         {0x2D, 0x0C, 0x4B, 0x4D, 0x61, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xCD, 0x20, 0x20, 0x05}, 5,
         "SQC 5 group PI ---- type -- 0000 0000 E0CD 2020 errors 1 1 0 0", "---- ---- E0CD 2020"},
        {"status",
         {0x2D, 0x10, 0x4B, 0x4D, 0x58, 0x12, 0x34, 0x00, 0x00, 0x01, 0x55, 0xCC, 0x10, 0x00, 0x00, 0x20, 0xAB, 0xCD},
         6, "SQC 6 status PI 1234 value 87500 s0 0x10 s1 0x20 option 0xABCD",
         "% SQC 6 status PI 1234 value 87500 s0 0x10 s1 0x20 option 0xABCD"},
        {"ack", {0x18, 0x00, 0xFE}, 7, "SQC 7 ack SQC 254", "% SQC 7 ack SQC 254"},
        {"nak crc", {0x18, 0x01, 0x09}, 8, "SQC 8 nak SQC 9 code 1 (CRC error)", "% SQC 8 nak SQC 9 code 1 (CRC error)"},
        {"nak length", {0x18, 0x08, 0x09}, 8, "SQC 8 nak SQC 9 code 8 (length error)",
         "% SQC 8 nak SQC 9 code 8 (length error)"},
        {"reply 55", {0x2D, 0x08, 0x4B, 0x4D, 0x55, 0x00, 0x0B, 0x02, 0x00, 0x82}, 9,
         "SQC 9 reply 0x55 00 0B 02 value 0x0082", "% SQC 9 reply 0x55 00 0B 02 value 0x0082"},
        {"reply 60", Reply60(), 10, "SQC 10 reply 0x60 report3 87500 status1 0x20",
         "% SQC 10 reply 0x60 report3 87500 status1 0x20"},
        {"unknown", {0x2D, 0x02, 0x4B, 0x4E, 0x60}, 11, "SQC 11 message 2D 02 4B 4E 60",
         "% SQC 11 message 2D 02 4B 4E 60"},
        {"truncated group is no group", {0x2D, 0x0B, 0x4B, 0x4D, 0x61, 0xD3}, 12, "SQC 12 message 2D 0B 4B 4D 61 D3",
         "% SQC 12 message 2D 0B 4B 4D 61 D3"},
        {"empty", {}, 13, "SQC 13 message ", "% SQC 13 message "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = uecpclient::Decode(c.field.data(), c.field.size(), c.sqc);
        EXPECT_EQ(uecpclient::Format(m, false), c.line);
        // Messages other than groups get a leading % here, which keeps them apart from the group
        // lines of the log.
        EXPECT_EQ(uecpclient::Format(m, true), c.hexLine);
    }
}

struct CommandCase {
    const char* text;
    Bytes field;  // empty: refused
};

TEST(GroupPortClient, ReadableCommands) {
    // Numbers must fit their field. write3 fills four bytes, high byte first, so 12345 ends in 30
    // 39 and 4294967296 is refused; write12-6 has one byte for its number, so 256 is refused. raw
    // needs whole hex pairs, so 2D0 fails.
    const CommandCase cases[] = {
        {"write3 12345", {0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, 0x00, 0x00, 0x30, 0x39}},
        {"write3:4294967295", {0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"write3 4294967296", {}},
        {"write3 -1", {}},
        {"write3", {}},
        {"write12-6 on 1", {0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x02, 0x01}},
        {"write12-6,off,2", {0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x00, 0x02}},
        {"write12-6 maybe 2", {}},
        {"write12-6 on 256", {}},
        {"request56", {0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B, 0x02}},
        {"  request60  ", {0x2D, 0x02, 0x4B, 0x4D, 0x60}},
        {"request60 now", {}},
        {"raw 2D 02 4b 4d 60", {0x2D, 0x02, 0x4B, 0x4D, 0x60}},
        {"raw 2D0", {}},
        {"raw zz", {}},
        {"raw", {}},
        {"", {}},
        {"reboot", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes field;
        std::string error;
        const bool ok = uecpclient::ParseCommand(c.text, field, error);
        // A refusal must leave field empty and error filled, a success the reverse.
        EXPECT_EQ(ok, !c.field.empty());
        EXPECT_EQ(field, c.field);
        EXPECT_EQ(error.empty(), ok);
    }
}

TEST(GroupPortClient, FramesItsCommandsWithItsOwnCounter) {
    // "abc" with SQC 254: the counter byte is stuffed.
    EXPECT_EQ(uecpclient::MakeFrame({0x61, 0x62, 0x63}, 254),
              (Bytes{0xFE, 0x00, 0x00, 0xFD, 0x01, 0x03, 0x61, 0x62, 0x63, 0xF8, 0xC5, 0xFF}));
}

}  // namespace
