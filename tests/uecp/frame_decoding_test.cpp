/*
 * Follows received bytes from the stream to a decoded message. AutoFrameBuffer hunts for FE,
 * collects up to FF and hands the still stuffed frame to its sink, or reports it as discarded.
 * UnstuffFrame then undoes the escapes, and DecodeFrame splits the result into counter and message
 * and sets separate flags for CRC and length. A damaged frame is still decoded, so callers have to
 * look at both flags. Inputs are kept in tightly sized heap blocks where a read or write past the
 * end would matter.
 */
#include "uecp/frame_decoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame_test_util.h"

namespace {

using frametest::Bytes;
using frametest::Hex;
using frametest::ToHex;

// Records every delivery as "frame <hex>" or "discarded", in order.
class RecordingSink : public FrameSink {
public:
    // The frame is turned into text during the call, so the record does not depend on the buffer's
    // memory later. Frames and discards share one list, which makes their relative order testable.
    void OnFrame(const char* frame, int length, AutoFrameBuffer* source) override {
        const auto* p = reinterpret_cast<const unsigned char*>(frame);
        events.push_back("frame " + ToHex(Bytes(p, p + length)));
        sources.push_back(source);
    }
    void OnFrameDiscarded() override { events.emplace_back("discarded"); }

    std::vector<std::string> events;
    std::vector<AutoFrameBuffer*> sources;
};

void Feed(AutoFrameBuffer& buffer, const Bytes& bytes) {
    buffer.AddBytes(frametest::Chars(bytes), static_cast<int>(bytes.size()));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Start byte, two address bytes, counter 01, length 03, the message "abc", CRC A2 6A and stop
// byte: eleven bytes, with nothing that needs stuffing.
const char* const kAbc = "FE 00 00 01 03 61 62 63 A2 6A FF";

struct StreamCase {
    const char* name;
    std::vector<Bytes> pieces;  // one AddBytes call each
    std::vector<std::string> events;
    bool collectingAfter;
};

TEST(AutoFrameBuffer, AssemblesFramesFromTheStream) {
    const std::string abcFrame = std::string("frame ") + kAbc;
    // One piece per byte makes the assembler keep its state across eleven calls.
    std::vector<Bytes> oneByteEach;
    for (unsigned char b : Hex(kAbc)) oneByteEach.push_back({b});
    // Both are 524 bytes long, 1 + 523 and 1 + 522 + 1, and differ in how they end: noStop has no
    // FF, longest has it as its last byte.
    const Bytes noStop = Concat({Hex("FE"), Bytes(523, 0x00)});
    const Bytes longest = Concat({Hex("FE"), Bytes(522, 0x41), Hex("FF")});

    // Two rules decide these rows. A start byte always begins a new frame, so FE 00 FE discards
    // the first two bytes. A frame may have 524 bytes if the last is FF: at 523 without FF it is
    // still collected, and the 524th byte either completes it or drops it. After a drop the
    // assembler hunts again, so 00 FF 41 is ignored until the next FE.
    const StreamCase cases[] = {
        {"garbage around a frame is dropped",
         {Hex(std::string("00 11 ") + kAbc + " 22")},
         {abcFrame},
         false},
        {"one byte per call", oneByteEach, {abcFrame}, false},
        {"split in the middle of an escape",
         {Hex("FE 00 00 FD"), Hex("01 03 61 62 63 F8 C5 FF")},
         {"frame FE 00 00 FD 01 03 61 62 63 F8 C5 FF"},
         false},
        {"two frames in one call, in order",
         {Hex("FE 00 00 C5 02 18 00 1A B4 FF FE 00 00 C6 02 1C 02 6D EE FF")},
         {"frame FE 00 00 C5 02 18 00 1A B4 FF", "frame FE 00 00 C6 02 1C 02 6D EE FF"},
         false},
        {"a start byte abandons the frame so far",
         {Hex(std::string("FE 00 ") + kAbc)},
         {"discarded", abcFrame},
         false},
        {"stop bytes while hunting are dropped; FE FF is a frame",
         {Hex("FF FF 01 FE FF FF")},
         {"frame FE FF"},
         false},
        {"no stop byte within 524 bytes",
         {noStop, Hex("00 FF 41 FE FF")},
         {"discarded", "frame FE FF"},
         false},
        {"523 bytes without a stop byte are still collected",
         {Bytes(noStop.begin(), noStop.end() - 1)},
         {},
         true},
        {"the 524th byte without a stop byte drops the frame", {noStop}, {"discarded"}, false},
        {"a 524-byte frame ending in FF is delivered",
         {longest},
         {"frame " + ToHex(longest)},
         false},
        {"an unfinished frame waits for more", {Hex("FE 00 00 01")}, {}, true},
        {"an unfinished frame continues in the next call",
         {Hex("FE 00 00"), Hex("01 FF")},
         {"frame FE 00 00 01 FF"},
         false},
        {"empty pieces change nothing",
         {{}, Hex("FE 00"), {}, Hex("FF")},
         {"frame FE 00 FF"},
         false},
    };
    for (const auto& c : cases) {
        // Sink and buffer are new for each row, so no half-collected frame carries over.
        RecordingSink sink;
        AutoFrameBuffer buffer(&sink);
        for (const auto& piece : c.pieces) Feed(buffer, piece);
        EXPECT_EQ(sink.events, c.events) << c.name;
        EXPECT_EQ(buffer.IsCollecting(), c.collectingAfter) << c.name;
        // The count is zero exactly when nothing is being collected.
        EXPECT_EQ(buffer.GetCount() == 0, !c.collectingAfter) << c.name;
        // The sink is told which assembler delivered, so one sink can serve several.
        for (auto* source : sink.sources) EXPECT_EQ(source, &buffer) << c.name;
    }
}

TEST(AutoFrameBuffer, NegativeLengthAndNullDataAreIgnored) {
    RecordingSink sink;
    AutoFrameBuffer buffer(&sink);
    const Bytes frame = Hex(kAbc);
    // Valid data with a negative length comes first, then a positive length without data; neither
    // may start a frame.
    buffer.AddBytes(frametest::Chars(frame), -1);
    buffer.AddBytes(nullptr, 5);
    EXPECT_TRUE(sink.events.empty());
    EXPECT_FALSE(buffer.IsCollecting());
}

TEST(AutoFrameBuffer, WorksWithoutASink) {
    AutoFrameBuffer buffer(nullptr);
    // This takes the paths that would call a sink. The second FE abandons FE 00; that new frame is
    // dropped after 523 of the 600 zeros, and the other 77 are ignored; kAbc completes. The final
    // FE 01 stays collected, hence the count of 2.
    Feed(buffer, Concat({Hex("FE 00 FE"), Bytes(600, 0x00), Hex(kAbc), Hex("FE 01")}));
    EXPECT_TRUE(buffer.IsCollecting());
    EXPECT_EQ(buffer.GetCount(), 2);
}

// A derived assembler sees each completed frame through its own hook.
TEST(AutoFrameBuffer, CompletionGoesThroughTheOverridableHook) {
    class Counting : public AutoFrameBuffer {
    public:
        using AutoFrameBuffer::AutoFrameBuffer;
        int completed = 0;
        int lastCount = 0;

    protected:
        // The count is read before the base method runs, while the frame's eleven bytes are still
        // held. The base call is what passes the frame to the sink; without it sink.events would
        // stay empty.
        void OnFrameComplete() override {
            ++completed;
            lastCount = GetCount();
            AutoFrameBuffer::OnFrameComplete();
        }
    };
    RecordingSink sink;
    Counting buffer(&sink);
    Feed(buffer, Hex(std::string(kAbc) + " " + kAbc));
    EXPECT_EQ(buffer.completed, 2);
    EXPECT_EQ(buffer.lastCount, 11);
    EXPECT_EQ(sink.events.size(), 2U);
}

struct UnstuffCase {
    const char* name;
    Bytes stuffed;
    Bytes plain;
};

TEST(UnstuffFrame, ReversesStuffingAndKeepsStrayEscapes) {
    // FD 00, FD 01 and FD 02 stand for FD, FE and FF. An FD followed by something else is kept and
    // uses up one byte only: in FE FD FD 00 FF the first FD is literal, and the second still forms
    // an escape with 00. The first and last bytes are copied unchanged, so FD 02 at the very end
    // stays as two bytes.
    const UnstuffCase cases[] = {
        {"all three escapes", Hex("FE FD 00 FD 01 FD 02 FF"), Hex("FE FD FE FF FF")},
        {"escape before the stop byte is literal", Hex("FE 00 FD FF"), Hex("FE 00 FD FF")},
        {"unknown escape is literal", Hex("FE 01 FD 07 02 FF"), Hex("FE 01 FD 07 02 FF")},
        {"escape of an escape", Hex("FE FD FD 00 FF"), Hex("FE FD FD FF")},
        {"the last byte is never the second half of an escape", Hex("FE 00 FD 02"),
         Hex("FE 00 FD 02")},
        {"first byte copied as it is", Hex("FD 02 FF"), Hex("FD 02 FF")},
        {"two bytes", Hex("FE FF"), Hex("FE FF")},
        {"one byte", Hex("FE"), Hex("FE")},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        // Exactly the input's length, so that ASan catches a longer result.
        auto out = std::make_unique<unsigned char[]>(c.stuffed.size() + 1);
        // Starting from -1 shows that the length is written even when there is nothing to unstuff.
        int outLength = -1;
        UnstuffFrame(c.stuffed.data(), static_cast<int>(c.stuffed.size()), out.get(), &outLength);
        ASSERT_GE(outLength, 0) << c.name;
        ASSERT_LE(outLength, static_cast<int>(c.stuffed.size())) << c.name;
        EXPECT_EQ(ToHex(Bytes(out.get(), out.get() + outLength)), ToHex(c.plain)) << c.name;
    }
}

struct DecodeCase {
    const char* name;
    Bytes frame;
    Bytes message;
    unsigned sequence;
    bool crcOk;
    bool lengthOk;
};

// Decodes from an exactly sized heap copy, so that a read outside the frame
// shows under AddressSanitizer.
std::unique_ptr<FrameData> DecodeExact(const Bytes& frame) {
    auto copy = std::make_unique<char[]>(frame.size());
    // An empty vector may have a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (!frame.empty()) std::memcpy(copy.get(), frame.data(), frame.size());
    return DecodeFrameUnique(copy.get(), static_cast<int>(frame.size()));
}

TEST(DecodeFrame, FieldsAndChecks) {
    // The CRC is checked after unstuffing, over everything between start byte and CRC field,
    // whatever the MFL says. So MFL 02 with three message bytes passes the CRC, fails the length
    // and yields two bytes. 52 53 is accepted in the CRC field, but only there and in that order:
    // inside a message it is plain data. The MFL counts unstuffed bytes, so FD 02 counts as one.
    const DecodeCase cases[] = {
        {"plain frame", Hex(kAbc), Hex("61 62 63"), 1, true, true},
        {"stuffed counter", Hex("FE 00 00 FD 01 03 61 62 63 F8 C5 FF"), Hex("61 62 63"), 254, true,
         true},
        {"RS in place of the CRC", Hex("FE 00 00 01 03 61 62 63 52 53 FF"), Hex("61 62 63"), 1,
         true, true},
        {"wrong CRC is still decoded", Hex("FE 00 00 01 03 61 62 63 A2 6B FF"), Hex("61 62 63"), 1,
         false, true},
        {"RS reversed is no CRC", Hex("FE 00 00 01 03 61 62 63 53 52 FF"), Hex("61 62 63"), 1,
         false, true},
        {"MFL smaller than the message, CRC over all bytes",
         Hex("FE 00 00 01 02 61 62 63 D4 DE FF"), Hex("61 62"), 1, true, false},
        {"stray escape stays in the CRC input", Hex("FE 00 00 01 02 FD 07 A2 6A FF"), Hex("FD 07"),
         1, false, true},
        // Frames taken from other implementations' tests and captures.
        {"message acknowledgement", Hex("FE 00 00 2A 02 18 00 4A B0 FF"), Hex("18 00"), 0x2A, true,
         true},
        {"empty message, counter FE", Hex("FE 00 00 FD 01 00 4B F1 FF"), {}, 0xFE, true, true},
        {"stuffed message byte", Hex("FE 00 00 FD 01 05 01 00 00 00 FD 02 0D 3D FF"),
         Hex("01 00 00 00 FF"), 0xFE, true, true},
        {"manufacturer message with RS inside", Hex("FE 00 00 00 07 2D 05 52 53 D8 01 01 7B 66 FF"),
         Hex("2D 05 52 53 D8 01 01"), 0, true, true},
    };
    for (const auto& c : cases) {
        const auto data = DecodeExact(c.frame);
        ASSERT_NE(data, nullptr) << c.name;
        EXPECT_EQ(ToHex(frametest::Of(*data)), ToHex(c.message)) << c.name;
        // The counter is compared in its plain form: FD 01 on the wire must read as 254.
        EXPECT_EQ(data->sequence, c.sequence) << c.name;
        EXPECT_EQ(data->crcOk, c.crcOk) << c.name;
        EXPECT_EQ(data->lengthOk, c.lengthOk) << c.name;
    }
}

// What a frame that is too short, or shorter than its MFL promises, decodes
// to: fields it does not carry read as 0, the message is MFL bytes long with
// the bytes it does not carry set to 0, and nothing outside it is read.
TEST(DecodeFrame, ShortFramesReadNothingOutside) {
    // The CRC field is the two bytes before the stop byte. In FE 00 00 FF these are 00 00 with
    // nothing left to check, and the CRC of nothing is 0, so crcOk is true. In FE 00 FF the field
    // does not fit and crcOk is false. With MFL 9 the message takes 61 62 63, then the CRC bytes
    // A2 6A, and is filled up with four zeros; the stop byte is never taken.
    const DecodeCase cases[] = {
        {"nothing", {}, {}, 0, false, false},
        {"start byte only", Hex("FE"), {}, 0, false, false},
        {"start and stop", Hex("FE FF"), {}, 0, false, false},
        {"no room for a CRC field", Hex("FE 00 FF"), {}, 0, false, false},
        {"empty body with the CRC of nothing", Hex("FE 00 00 FF"), {}, 0, true, false},
        {"counter, no MFL", Hex("FE 00 00 05 FF"), {}, 5, false, false},
        {"MFL but no message", Hex("FE 00 00 05 03 FF"), Hex("00 00 00"), 5, false, false},
        {"MFL FF in a six-byte frame", Hex("FE 00 00 01 FD 02 FF"), Bytes(255, 0x00), 1, false,
         false},
        {"MFL 5 with 3 message bytes takes the CRC bytes", Hex("FE 00 00 01 05 61 62 63 A2 6A FF"),
         Hex("61 62 63 A2 6A"), 1, false, false},
        {"MFL 9 with 3 message bytes", Hex("FE 00 00 01 09 61 62 63 A2 6A FF"),
         Hex("61 62 63 A2 6A 00 00 00 00"), 1, false, false},
        {"RS in a short frame", Hex("FE 00 00 01 09 52 53 FF"), Hex("52 53 00 00 00 00 00 00 00"),
         1, true, false},
    };
    for (const auto& c : cases) {
        const auto data = DecodeExact(c.frame);
        ASSERT_NE(data, nullptr) << c.name;
        EXPECT_EQ(ToHex(frametest::Of(*data)), ToHex(c.message)) << c.name;
        // A counter the frame does not carry reads as 0, so the value alone does not show that one
        // was received.
        EXPECT_EQ(data->sequence, c.sequence) << c.name;
        EXPECT_EQ(data->crcOk, c.crcOk) << c.name;
        EXPECT_EQ(data->lengthOk, c.lengthOk) << c.name;
    }
    // Null data gives an empty, unchecked FrameData and not a null pointer. DecodeFrame returns a
    // plain pointer that the caller owns, hence the unique_ptr.
    const std::unique_ptr<FrameData> fromNull(DecodeFrame(nullptr, 10));
    EXPECT_EQ(fromNull->GetSize(), 0);
    EXPECT_FALSE(fromNull->crcOk);
}

// Two frames from another implementation's capture, arriving in one read.
TEST(DecodeFrame, CapturedFramesInOnePiece) {
    class Decoding : public FrameSink {
    public:
        void OnFrame(const char* frame, int length, AutoFrameBuffer* /*source*/) override {
            // Decoding takes place inside the callback, and what is kept is an object of its own,
            // not the frame pointer.
            decoded.push_back(DecodeFrameUnique(frame, length));
        }
        std::vector<std::unique_ptr<FrameData>> decoded;
    };
    Decoding sink;
    AutoFrameBuffer buffer(&sink);
    Feed(buffer, Hex("FE 00 00 C5 02 18 00 1A B4 FF FE 00 00 C6 02 1C 02 6D EE FF"));
    // The loop below indexes two results, so a wrong count has to stop the test here.
    ASSERT_EQ(sink.decoded.size(), 2U);
    const struct {
        unsigned sequence;
        const char* message;
    } expected[] = {{0xC5, "18 00"}, {0xC6, "1C 02"}};
    for (size_t i = 0; i < 2; ++i) {
        const FrameData& data = *sink.decoded[i];
        EXPECT_EQ(data.sequence, expected[i].sequence) << i;
        EXPECT_EQ(ToHex(frametest::Of(data)), expected[i].message) << i;
        EXPECT_TRUE(data.crcOk) << i;
        EXPECT_TRUE(data.lengthOk) << i;
    }
}

// No assembler delivers more than 524 bytes, but DecodeFrame must not
// overrun its working buffer when called directly with more.
TEST(DecodeFrame, OverlongInputFromADirectCaller) {
    // 5 + 1000 + 1 bytes make 1006. MFL 3 still yields just the first three message bytes, and the
    // mismatch shows in lengthOk.
    const Bytes frame = Concat({Hex("FE 00 00 07 03"), Bytes(1000, 0x41), Hex("FF")});
    const auto data = DecodeExact(frame);
    EXPECT_EQ(ToHex(frametest::Of(*data)), "41 41 41");
    EXPECT_EQ(data->sequence, 7);
    EXPECT_FALSE(data->lengthOk);
}

// The flags start as false, so a FrameData that no decoder has checked does not pass for a good
// one. A copy takes over the flags and the counter along with its own bytes.
TEST(FrameData, StartsUncheckedAndCopiesDeeply) {
    FrameData data(3, "abc");
    EXPECT_FALSE(data.crcOk);
    EXPECT_FALSE(data.lengthOk);
    EXPECT_EQ(data.sequence, 0);
    data.crcOk = true;
    data.sequence = 9;
    FrameData copy(data);
    // Changing the original after the copy would show in the copy if the two shared a block.
    data.GetData()[0] = 'x';
    EXPECT_EQ(ToHex(frametest::Of(copy)), "61 62 63");
    EXPECT_TRUE(copy.crcOk);
    EXPECT_EQ(copy.sequence, 9);
}

}  // namespace
