// Every message length and every counter value, wrapped, cut into random
// pieces and fed back through the assembler, must come out as it went in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "frame_test_util.h"
#include "uecp/frame_encoding.h"
#include "uecp/frame_decoding.h"

namespace {

using frametest::Bytes;

// What went into one frame; `counter` is the value the frame carries, not the advanced one.
struct Sent {
    Bytes message;
    unsigned char counter;
};

// Receives the frames the assembler cuts out of the stream and compares each with the next entry
// of the sent list, so order matters as well as content.
class CheckingSink : public FrameSink {
public:
    // Only a reference is kept, so the list must outlive the sink and stay unchanged while bytes
    // are being fed.
    explicit CheckingSink(const std::vector<Sent>& expected) : expected(expected) {}

    void OnFrame(const char* frame, int length, AutoFrameBuffer* /*source*/) override {
        ASSERT_LT(next, expected.size()) << "more frames than were sent";
        // The index advances before the comparison, so one damaged frame does not shift the checks
        // of those after it.
        const Sent& sent = expected[next++];
        // In the comparison, the sizes are checked before memcmp because they bound what it reads,
        // and an empty message skips memcmp since its data pointer may be null.
        const std::unique_ptr<FrameData> data(DecodeFrame(frame, length));
        // Plain comparisons first: this runs 65536 times, also under the
        // sanitizers, and the assertion macros are slow there.
        const bool same = data->crcOk && data->lengthOk && data->sequence == sent.counter &&
                          static_cast<size_t>(data->GetSize()) == sent.message.size() &&
                          (sent.message.empty() || std::memcmp(data->GetData(), sent.message.data(),
                                                               sent.message.size()) == 0);
        if (same) return;
        // Reached only after a mismatch; these repeat the comparison to show which part differs.
        EXPECT_TRUE(data->crcOk);
        EXPECT_TRUE(data->lengthOk);
        EXPECT_EQ(data->sequence, sent.counter);
        EXPECT_EQ(frametest::Of(*data), sent.message);
        // The unary plus promotes the counter to int, so it prints as a number and not as a
        // character.
        ADD_FAILURE() << "length " << sent.message.size() << " counter " << +sent.counter;
    }
    void OnFrameDiscarded() override { ++discarded; }

    size_t next = 0;
    int discarded = 0;

private:
    const std::vector<Sent>& expected;
};

TEST(FrameRoundTrip, EveryLengthAndCounterSurvivesRandomCuts) {
    // The fixed seed repeats the same messages, noise and cuts on every run with the same standard
    // library, so a failure can be reproduced.
    std::mt19937 rng(20261215);
    // Pieces of 1 to 300 bytes can split a long frame at any point or carry many short frames at
    // once.
    std::uniform_int_distribution<int> pieceSize(1, 300);
    std::uniform_int_distribution<int> garbageSize(0, 3);

    for (int length = 0; length <= 255; ++length) {
        std::vector<Sent> sent;
        Bytes stream;
        std::vector<unsigned char> wire(static_cast<size_t>(uecp::StuffedFrameCapacity(length)));
        for (int counter = 0; counter <= 255; ++counter) {
            Sent s{Bytes(static_cast<size_t>(length)), static_cast<unsigned char>(counter)};
            // Four random bytes per draw keeps the sanitizer builds quick.
            for (size_t i = 0; i < s.message.size(); i += 4) {
                const std::uint32_t r = rng();
                // The last draw may be used only in part: a 6-byte message takes 4 bytes and then
                // 2, which keeps the copy inside the vector.
                const size_t n = std::min<size_t>(4, s.message.size() - i);
                std::memcpy(&s.message[i], &r, n);
            }
            // BuildFrame advances its counter argument, so a copy is passed and `s.counter` keeps
            // the value to expect.
            unsigned char sqc = s.counter;
            int wireLength = 0;
            ASSERT_TRUE(
                BuildFrame(sqc, frametest::Chars(s.message), length, wire.data(), &wireLength));
            ASSERT_LE(wireLength, uecp::kMaxStuffedFrameLength);
            stream.insert(stream.end(), wire.begin(), wire.begin() + wireLength);
            // Line noise between frames that holds no start byte is skipped.
            for (int g = garbageSize(rng); g > 0; --g) {
                auto b = static_cast<unsigned char>(rng());
                // A random start byte is replaced by 0, since it would open a frame that was never
                // sent and upset the counts below.
                stream.push_back(b == uecp::kStart ? 0x00 : b);
            }
            sent.push_back(std::move(s));
        }

        CheckingSink sink(sent);
        AutoFrameBuffer buffer(&sink);
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min(stream.size() - at, static_cast<size_t>(pieceSize(rng)));
            buffer.AddBytes(frametest::Chars(stream) + at, static_cast<int>(n));
            at += n;
        }
        // The sink reports wrong or surplus frames itself; missing ones show only here, as an
        // index short of the 256 sent.
        ASSERT_EQ(sink.next, sent.size()) << "length " << length;
        ASSERT_EQ(sink.discarded, 0) << "length " << length;
        // Failures inside the sink do not end this test, so this stops at the first bad length
        // instead of repeating them for the rest.
        ASSERT_FALSE(HasFailure()) << "length " << length;
    }
}

}  // namespace
