/*
 * Checks the sending side of the frame codec against wire bytes written out by hand. Most
 * BuildFrame tests go through Wrap, which gives the builder exactly the promised capacity between
 * guard bytes and returns just the bytes it produced. The expected frames are a start byte, two
 * address bytes, the counter, the length, the message, a CRC with its high byte first and a stop
 * byte. The counter passed in goes on the wire and is then advanced for the next frame. StuffFrame
 * is also tested alone, because the escaping it does has its own rules for the outer bytes and for
 * short input.
 */
#include "uecp/frame_encoding.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame_test_util.h"

namespace {

using frametest::Bytes;
using frametest::Hex;
using frametest::ToHex;

constexpr int kGuard = 16;
constexpr unsigned char kFill = 0xAA;

// Wraps `message` into a buffer of exactly the promised capacity with guard
// bytes on both sides, so that any write outside it shows.
Bytes Wrap(const Bytes& message, unsigned char& counter) {
    const int capacity = uecp::StuffedFrameCapacity(static_cast<int>(message.size()));
    std::vector<unsigned char> out(static_cast<size_t>(capacity + 2 * kGuard), kFill);
    // Starts at -1 so that a call which never sets the length fails the range check below.
    int outLength = -1;
    EXPECT_TRUE(BuildFrame(counter, frametest::Chars(message), static_cast<int>(message.size()),
                           out.data() + kGuard, &outLength));
    for (size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(out[i], kFill) << "wrote before the buffer";
        EXPECT_EQ(out[out.size() - 1 - i], kFill) << "wrote past the capacity";
    }
    // EXPECT does not stop the function, so a bad length must be caught here before it is used to
    // form iterators outside the vector. ASSERT is no option, because this function returns a
    // value.
    if (outLength < 0 || outLength > capacity) {
        ADD_FAILURE() << "length " << outLength << " outside 0.." << capacity;
        return {};
    }
    return {out.begin() + kGuard, out.begin() + kGuard + outLength};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Times(255, Hex("FD 02")) gives the 510 bytes that 255 stuffed FF bytes take on the wire.
Bytes Times(int n, const Bytes& unit) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// `counter` is the value before the call and appears in `wire`; `nextCounter` is what the call
// must leave behind.
struct WrapCase {
    const char* name;
    Bytes message;
    unsigned char counter;
    Bytes wire;
    unsigned char nextCounter;
};

TEST(BuildFrame, FramesOnTheWire) {
    const Bytes abc = Hex("61 62 63");
    // A byte from FD up becomes FD followed by its distance from FD: FD is sent as FD 00, FE as FD
    // 01 and FF as FD 02. Counter, length, message and both CRC bytes are all subject to this, so
    // a CRC of FF 5A is sent as FD 02 5A. Counter 0 is sent as 0 but is followed by 1, the same
    // successor as 255.
    const WrapCase cases[] = {
        {"nothing to stuff", abc, 1, Hex("FE 00 00 01 03 61 62 63 A2 6A FF"), 2},
        {"counter FE", abc, 254, Hex("FE 00 00 FD 01 03 61 62 63 F8 C5 FF"), 255},
        {"counter FD", abc, 253, Hex("FE 00 00 FD 00 03 61 62 63 16 17 FF"), 254},
        {"counter FF wraps to 1", Hex("18 00"), 255, Hex("FE 00 00 FD 02 02 18 00 5E F6 FF"), 1},
        {"counter 0 goes to 1", {}, 0, Hex("FE 00 00 00 00 7B 3F FF"), 1},
        {"empty message", {}, 7, Hex("FE 00 00 07 00 E2 A8 FF"), 8},
        {"empty message, CRC high byte FF", {}, 72, Hex("FE 00 00 48 00 FD 02 5A FF"), 73},
        {"CRC high byte FD", Hex("73"), 2, Hex("FE 00 00 02 01 73 FD 00 56 FF"), 3},
        {"CRC high byte FE", Hex("23"), 1, Hex("FE 00 00 01 01 23 FD 01 F3 FF"), 2},
        {"CRC low byte FD", Hex("E1"), 1, Hex("FE 00 00 01 01 E1 07 FD 00 FF"), 2},
        {"CRC low byte FE", Hex("84"), 1, Hex("FE 00 00 01 01 84 3B FD 01 FF"), 2},
        {"CRC low byte FF", Hex("A7"), 1, Hex("FE 00 00 01 01 A7 2F FD 02 FF"), 2},
        {"message bytes FD FE FF", Hex("FD FE FF"), 9,
         Hex("FE 00 00 09 03 FD 00 FD 01 FD 02 B2 AC FF"), 10},
        {"full message of FF, 519 bytes", Bytes(255, 0xFF), 1,
         Concat({Hex("FE 00 00 01 FD 02"), Times(255, Hex("FD 02")), Hex("69 D6 FF")}), 2},
    };
    for (const auto& c : cases) {
        // BuildFrame changes the counter it is given, and the table is const, so each case works
        // on a copy.
        unsigned char counter = c.counter;
        EXPECT_EQ(ToHex(Wrap(c.message, counter)), ToHex(c.wire)) << c.name;
        EXPECT_EQ(counter, c.nextCounter) << c.name;
    }
}

TEST(BuildFrame, LongestFrameFillsTheCapacity) {
    // Counter FE and a full message of FF: every byte between STA and STP
    // except the two address bytes doubles.
    unsigned char counter = 254;
    const Bytes wire = Wrap(Bytes(255, 0xFF), counter);
    // The sum is 1 start byte, 2 address, 2 counter, 2 length, 510 message, 2 CRC and 1 stop byte.
    EXPECT_EQ(wire.size(), 520U);
    EXPECT_EQ(ToHex(Bytes(wire.begin(), wire.begin() + 7)), "FE 00 00 FD 01 FD 02");
    EXPECT_EQ(wire.back(), 0xFF);
    EXPECT_EQ(counter, 255);
}

TEST(BuildFrame, CounterRunsThroughEveryValueButZero) {
    unsigned char counter = 1;
    const Bytes message = Hex("18 00");
    // Starting from 1, 600 frames pass the step from 255 back to 1 twice, at the 255th and the
    // 510th frame.
    for (int i = 0; i < 600; ++i) {
        const unsigned char used = counter;
        const Bytes wire = Wrap(message, counter);
        EXPECT_NE(used, 0);
        EXPECT_EQ(counter, used == 255 ? 1 : used + 1);
        ASSERT_GE(wire.size(), 4U);
        // The counter is the fourth byte on the wire, stuffed when needed.
        if (used >= 0xFD) {
            EXPECT_EQ(wire[3], 0xFD);
            EXPECT_EQ(wire[4], used - 0xFD);
        } else {
            EXPECT_EQ(wire[3], used);
        }
    }
}

TEST(BuildFrame, RefusesLengthsMflCannotHold) {
    const Bytes big(300, 0x41);
    // The length field is one byte, so 256 is the first length too large. The source really holds
    // 300 bytes, so a builder that wrongly accepted 256 or 300 would still read valid memory.
    for (int length : {-1, 256, 300}) {
        unsigned char counter = 5;
        std::vector<unsigned char> out(700, kFill);
        int outLength = -1;
        EXPECT_FALSE(BuildFrame(counter, frametest::Chars(big), length, out.data(), &outLength))
            << length;
        EXPECT_EQ(outLength, 0) << length;
        EXPECT_EQ(counter, 5) << "a refused frame must not use up a counter value";
        EXPECT_EQ(out, std::vector<unsigned char>(700, kFill)) << length;
    }
    unsigned char counter = 5;
    unsigned char out[16] = {};
    int outLength = -1;
    // A null message is refused only because the length is positive; the empty-message cases above
    // pass length 0 and must succeed.
    EXPECT_FALSE(BuildFrame(counter, nullptr, 3, out, &outLength)) << "no message bytes to read";
    EXPECT_EQ(outLength, 0);
    EXPECT_EQ(counter, 5);
}

struct StuffCase {
    const char* name;
    Bytes frame;
    Bytes stuffed;
};

TEST(StuffFrame, OnlyBytesBetweenStartAndStopAreStuffed) {
    const StuffCase cases[] = {
        {"two-byte frame", Hex("FE FF"), Hex("FE FF")},
        {"markers inside", Hex("FE FD FE FF FF"), Hex("FE FD 00 FD 01 FD 02 FF")},
        {"first and last copied whatever they are", Hex("FF FC FD"), Hex("FF FC FD")},
        {"bytes below FD untouched", Hex("FE 00 01 02 FC FF"), Hex("FE 00 01 02 FC FF")},
    };
    for (const auto& c : cases) {
        // The two outer bytes are copied once and each inner byte takes at most two, so n bytes
        // need at most 2n - 2. The case with markers inside reaches this: 5 bytes become 8.
        std::vector<unsigned char> out(2 * c.frame.size() - 2 + kGuard, kFill);
        int outLength = -1;
        StuffFrame(c.frame.data(), static_cast<int>(c.frame.size()), out.data(), &outLength);
        ASSERT_GE(outLength, 0) << c.name;
        EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + outLength)), ToHex(c.stuffed)) << c.name;
        // This is the first byte past that bound, and it must still hold the fill value.
        EXPECT_EQ(out[2 * c.frame.size() - 2], kFill) << c.name;
    }
}

TEST(StuffFrame, TooShortToBeAFrameWritesNothing) {
    const unsigned char one = 0xFE;
    // With fewer than two bytes there is no separate start and stop, so the result is length 0 and
    // an untouched output. Only one input byte exists here, whatever the length claims.
    for (int length : {1, 0, -5}) {
        unsigned char out[4] = {kFill, kFill, kFill, kFill};
        int outLength = -1;
        StuffFrame(&one, length, out, &outLength);
        EXPECT_EQ(outLength, 0) << length;
        EXPECT_EQ(out[0], kFill) << length;
    }
}

}  // namespace
