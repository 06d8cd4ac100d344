// The group port's byte vectors, message by message.
#include "server/message_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Turns the bytes into text so that a failed comparison prints two readable dumps. An empty vector
// gives an empty string, so a builder that returns 0 matches a case without a message.
std::string Hex(const Bytes& b) {
    std::string s;
    // Two hex digits, a space and the terminating zero fill the four bytes exactly.
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s;
}

// Called as Take(out, Build...(out)): the builder runs while the arguments are evaluated, so the
// bytes are copied only after they are written. A negative n is not allowed.
Bytes Take(const unsigned char* p, int n) { return Bytes(p, p + n); }

// One call of BuildGroup. The PI is an in and out argument, so piAfter is checked even where no
// message is expected.
struct GroupCase {
    const char* name;
    Bytes record;
    uint32_t optionWord;
    uint16_t piBefore;
    Bytes expected;  // empty: no message
    uint16_t piAfter;
};

TEST(MessageSet, GroupMessagesAndLastPi) {
    const Bytes rec{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    // Adds the flags as ninth byte to a copy. The bare eight bytes of rec serve as the record that
    // is too short.
    auto with = [&](unsigned char flags) {
        Bytes r = rec;
        r.push_back(flags);
        return r;
    };
    // Bit 16 of the option word picks the form: 0x00010000 gives 14 bytes ending in the flags,
    // while 0xFFFEFFFF, with every other bit set, still gives 13 bytes without them. Flags 0x04
    // and 0xC0 drop the short message but let the PI become 0x1234; 0x01 and 0x41 concern block A,
    // which holds the PI, so 0x1111 stays.
    const GroupCase cases[] = {
        {"short, clean", with(0x00), 0, 0x0000,
         {0x2D, 0x0B, 0x4B, 0x4D, 0x61, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, 0x1234},
        {"short, block B error: dropped, PI still learnt", with(0x04), 0, 0x0000, {}, 0x1234},
        {"short, block D error: dropped", with(0xC0), 0, 0x1111, {}, 0x1234},
        {"short, block A error: dropped, PI kept", with(0x01), 0, 0x1111, {}, 0x1111},
        {"long, A and D errors: sent with flags, PI kept", with(0x41), 0x00010000, 0x1111,
         {0x2D, 0x0C, 0x4B, 0x4D, 0x61, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x41}, 0x1111},
        {"long, clean", with(0x00), 0xFFFFFFFF, 0x0000,
         {0x2D, 0x0C, 0x4B, 0x4D, 0x61, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x00}, 0x1234},
        {"other option bits keep the short form", with(0x00), 0xFFFEFFFF, 0x0000,
         {0x2D, 0x0B, 0x4B, 0x4D, 0x61, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, 0x1234},
        {"record too short is no group", rec, 0x00010000, 0x1111, {}, 0x1111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char out[msgset::kMaxMessageLength];
        // A copy, because BuildGroup may overwrite it and the case is const.
        uint16_t pi = c.piBefore;
        const int n = msgset::BuildGroup(c.record.data(), static_cast<int>(c.record.size()), c.optionWord, pi, out);
        EXPECT_EQ(Hex(Take(out, n)), Hex(c.expected));
        EXPECT_EQ(pi, c.piAfter);
    }
}

TEST(MessageSet, ServiceMessages) {
    unsigned char out[msgset::kMaxMessageLength];

    // Acknowledgements and the two negative ones carry the client's SQC.
    EXPECT_EQ(Hex(Take(out, msgset::BuildAcknowledgement(0x00, 0xFE, out))), Hex({0x18, 0x00, 0xFE}));
    EXPECT_EQ(Hex(Take(out, msgset::BuildAcknowledgement(msgset::kNakCrcError, 7, out))), Hex({0x18, 0x01, 0x07}));
    EXPECT_EQ(Hex(Take(out, msgset::BuildAcknowledgement(msgset::kNakLengthError, 9, out))),
              Hex({0x18, 0x08, 0x09}));

    EXPECT_EQ(Hex(Take(out, msgset::BuildFixedReply(out))),
              Hex({0x2D, 0x08, 0x4B, 0x4D, 0x55, 0x00, 0x0B, 0x02, 0x00, 0x82}));

    // Status: record 10 20 30 03 6B, PI 0x1234, device option word 0x0001ABCD.
    const unsigned char status[] = {0x10, 0x20, 0x30, 0x03, 0x6B};
    // The value 0x036B is 875; times 100 it is 87500, sent as 00 01 55 CC from byte 8. Of the
    // option word only the low half, AB CD, appears, at the end.
    EXPECT_EQ(Hex(Take(out, msgset::BuildStatus(status, 0x1234, 0x0001ABCD, out))),
              Hex({0x2D, 0x10, 0x4B, 0x4D, 0x58, 0x12, 0x34, 0x00, 0x00, 0x01, 0x55, 0xCC, 0x10, 0x00, 0x00, 0x20,
                   0xAB, 0xCD}));
    // The largest status value times 100 still fits 32 bits.
    const unsigned char maxStatus[] = {0, 0, 0, 0xFF, 0xFF};
    msgset::BuildStatus(maxStatus, 0, 0, out);
    // 65535 times 100 is 6553500, or 0x0063FF9C, read from the same four bytes as above.
    EXPECT_EQ(Hex(Take(out + 8, 4)), Hex({0x00, 0x63, 0xFF, 0x9C}));

    // Opening message: the option word's halves at both ends, zeros between.
    ASSERT_EQ(msgset::BuildOpening(0x00010000, out), 86);
    Bytes opening(86, 0);
    // The second byte stays 0x10 as in the 18-byte status message, although this message has 86
    // bytes.
    opening[0] = 0x2D, opening[1] = 0x10, opening[2] = 0x4B, opening[3] = 0x4D, opening[4] = 0x58;
    opening[85] = 0x01;
    EXPECT_EQ(Hex(Take(out, 86)), Hex(opening));
    // Four different bytes show the order, which 0x00010000 cannot: the low half goes to bytes 16
    // and 17, the high half to 84 and 85.
    msgset::BuildOpening(0x12345678, out);
    EXPECT_EQ(Hex({out[16], out[17], out[84], out[85]}), Hex({0x56, 0x78, 0x12, 0x34}));

    // Reply 0x60: report 3 holds 875, last status byte 0x20.
    ASSERT_EQ(msgset::BuildValueReply(875, 0x20, out), 121);
    // The second byte, 0x77, is 119, the number of bytes after it. Bytes 5 to 8 hold 875 times 100
    // again, high byte first.
    Bytes reply(121, 0);
    reply[0] = 0x2D, reply[1] = 0x77, reply[2] = 0x4B, reply[3] = 0x4D, reply[4] = 0x60;
    reply[5] = 0x00, reply[6] = 0x01, reply[7] = 0x55, reply[8] = 0xCC;
    reply[22] = 0x20;
    EXPECT_EQ(Hex(Take(out, 121)), Hex(reply));
}

// What the parser must return for one message. Fields that do not belong to the kind are expected
// as 0 or false.
struct CommandCase {
    const char* name;
    Bytes message;
    msgset::CommandKind kind;
    uint16_t valueWord;
    unsigned char modeByte;
    bool flagOn;
};

TEST(MessageSet, RecognisesClientCommands) {
    using K = msgset::CommandKind;
    // The 32-bit value in bytes 6 to 9 is divided by 100 without rounding, then cut to 16 bits:
    // 12345 gives 123, 0xFFFFFFFF gives 0x028F5C28 and so 0x5C28, and 6553600 gives 65536 and so
    // 0. The second byte is not checked against the real length: 0x00 passes in the case with
    // trailing bytes.
    const CommandCase cases[] = {
        {"write report 3, 12345", {0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, 0x00, 0x00, 0x30, 0x39}, K::WriteValue, 123, 0,
         false},
        {"write report 3, all ones", {0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, K::WriteValue,
         0x5C28, 0, false},
        {"write report 3, 6553600 wraps to 0", {0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, 0x00, 0x64, 0x00, 0x00},
         K::WriteValue, 0, 0, false},
        {"write report 3, trailing bytes ignored",
         {0x2D, 0x00, 0x4B, 0x4D, 0x57, 0xAA, 0x00, 0x00, 0x00, 0x64, 0x01, 0x02}, K::WriteValue, 1, 0, false},
        {"write report 3, 9 bytes: too short", {0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, 0x00, 0x00, 0x30}, K::Other, 0, 0,
         false},
        {"C5 02 01: 18, on", {0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x02, 0x01}, K::WriteModeAndFlag, 0, 18, true},
        {"C5 01 02: 10, off", {0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x01, 0x02}, K::WriteModeAndFlag, 0, 10, false},
        {"C5 00 07: 24, off", {0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x00, 0x07}, K::WriteModeAndFlag, 0, 24, false},
        {"C5, 6 bytes: too short", {0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x02}, K::Other, 0, 0, false},
        {"request 56", {0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B, 0x02}, K::FixedQuery, 0, 0, false},
        {"request 56 with more bytes", {0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B, 0x02, 0x99}, K::FixedQuery, 0, 0,
         false},
        {"request 56 with 03", {0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B, 0x03}, K::Other, 0, 0, false},
        {"request 56, 7 bytes", {0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B}, K::Other, 0, 0, false},
        {"request 60", {0x2D, 0x02, 0x4B, 0x4D, 0x60}, K::ValueQuery, 0, 0, false},
        {"other maker", {0x2D, 0x02, 0x4B, 0x4E, 0x60}, K::Other, 0, 0, false},
        {"standard message", {0x0A, 0x00, 0x00, 0x12, 0x34}, K::Other, 0, 0, false},
        {"other subcommand", {0x2D, 0x02, 0x4B, 0x4D, 0x61}, K::Other, 0, 0, false},
        {"four bytes", {0x2D, 0x02, 0x4B, 0x4D}, K::Other, 0, 0, false},
        {"empty", {}, K::Other, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty case data() may be null, so the length has to be looked at before any
        // byte.
        const auto got = msgset::RecogniseClientMessage(c.message.data(), static_cast<int>(c.message.size()));
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.valueWord, c.valueWord);
        // Byte 5 of a C5 message chooses it: 00 gives 24, 01 gives 10 and 02 gives 18.
        EXPECT_EQ(got.modeByte, c.modeByte);
        // Of the values tried in byte 6, 01 means on; 02 and 07 mean off.
        EXPECT_EQ(got.flagOn, c.flagOn);
    }
}

}  // namespace
