// Speed of the UECP frame layer: the CRC, one group message out and back,
// and a stream of group frames arriving in receive-sized pieces.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "uecp/crc16.h"
#include "uecp/frame_encoding.h"
#include "uecp/frame_decoding.h"

namespace {

// A long-form group message as the service sends it.
constexpr char kGroupMessageBytes[] = "\x2D\x0C\x4B\x4D\x61\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x41";
// The array holds 15 bytes, 14 of message and the null that the literal adds; subtracting 1 keeps
// that null out of the frame.
constexpr int kGroupMessageLength = sizeof(kGroupMessageBytes) - 1;

// A fixed seed gives the same bytes on every run, so results can be compared between builds. Each
// 32-bit draw gives one byte, its low 8 bits.
std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

void BM_Crc16(benchmark::State& state) {
    const auto length = static_cast<int>(state.range(0));
    const auto data = RandomBytes(static_cast<size_t>(length), 1);
    for ([[maybe_unused]] auto _ : state) {
        // Makes the compiler assume the bytes may have changed, so it cannot compute the checksum
        // once and reuse it for every pass.
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(Crc16(data.data(), length));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_Crc16)->Arg(255)->Arg(18);

// Same seed as BM_Crc16, so at length 255 both routines read identical bytes and their throughput
// compares directly.
void BM_Crc16Bytewise(benchmark::State& state) {
    const auto length = static_cast<int>(state.range(0));
    const auto data = RandomBytes(static_cast<size_t>(length), 1);
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(Crc16Bytewise(data.data(), length));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_Crc16Bytewise)->Arg(255);

// One group message wrapped into its frame and decoded again, including the
// decoder's allocation and release of the FrameData.
void BM_WrapAndDecodeGroupMessage(benchmark::State& state) {
    // BuildFrame is given no capacity, so the array itself must have room for the longest stuffed
    // frame.
    std::array<unsigned char, uecp::kMaxStuffedFrameLength> wire{};
    unsigned char counter = 1;
    for ([[maybe_unused]] auto _ : state) {
        int length = 0;
        BuildFrame(counter, kGroupMessageBytes, kGroupMessageLength, wire.data(), &length);
        const std::unique_ptr<FrameData> data(
            DecodeFrame(reinterpret_cast<const char*>(wire.data()), length));
        benchmark::DoNotOptimize(data->crcOk);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WrapAndDecodeGroupMessage);

// The two halves of the above, to see where the time goes.
void BM_WrapGroupMessage(benchmark::State& state) {
    std::array<unsigned char, uecp::kMaxStuffedFrameLength> wire{};
    unsigned char counter = 1;
    for ([[maybe_unused]] auto _ : state) {
        int length = 0;
        BuildFrame(counter, kGroupMessageBytes, kGroupMessageLength, wire.data(), &length);
        // Nothing here reads the finished frame; without this the compiler could drop the writes
        // that are being timed.
        benchmark::DoNotOptimize(wire.data());
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WrapGroupMessage);

void BM_DecodeGroupFrame(benchmark::State& state) {
    std::array<unsigned char, uecp::kMaxStuffedFrameLength> wire{};
    unsigned char counter = 1;
    int length = 0;
    // Built once, ahead of the loop, so that only decoding is timed.
    BuildFrame(counter, kGroupMessageBytes, kGroupMessageLength, wire.data(), &length);
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(wire.data());
        const std::unique_ptr<FrameData> data(
            DecodeFrame(reinterpret_cast<const char*>(wire.data()), length));
        benchmark::DoNotOptimize(data->crcOk);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeGroupFrame);

// Decodes each frame that the AutoFrameBuffer hands over and keeps running totals. A frame counts
// as good only if both its CRC and its length check pass, so good equals frames exactly when no
// delivered frame failed.
class DecodingSink : public FrameSink {
public:
    void OnFrame(const char* frame, int length, AutoFrameBuffer* /*source*/) override {
        const std::unique_ptr<FrameData> data(DecodeFrame(frame, length));
        good += static_cast<int>(data->crcOk && data->lengthOk);
        ++frames;
    }
    int64_t frames = 0;
    int64_t good = 0;
};

// A stream of group frames with varying contents and counters, fed in the
// 256-byte pieces that the connection receives, each frame decoded.
void BM_AssembleAndDecodeStream(benchmark::State& state) {
    constexpr int kFrames = 1024;
    constexpr int kPiece = 256;
    std::vector<char> stream;
    std::array<unsigned char, uecp::kMaxStuffedFrameLength> wire{};
    unsigned char counter = 1;
    std::array<char, kGroupMessageLength> message{};
    std::copy_n(kGroupMessageBytes, kGroupMessageLength, message.begin());
    const auto noise = RandomBytes(kFrames * 8, 2);
    for (int i = 0; i < kFrames; ++i) {
        // Replaces bytes 5 to 12 of the message and leaves the first five and the last as they
        // are. Frame i takes noise bytes i * 8 to i * 8 + 7, so frame 2 takes 16 to 23.
        for (int k = 0; k < 8; ++k) message[5 + k] = static_cast<char>(noise[i * 8 + k]);
        int length = 0;
        BuildFrame(counter, message.data(), static_cast<int>(message.size()), wire.data(), &length);
        // Only the reported length is copied, as the rest of wire may still hold bytes of an
        // earlier frame.
        stream.insert(stream.end(), wire.begin(), wire.begin() + length);
    }
    // Declared before the buffer, which keeps a pointer to it, and so destroyed after it. Both
    // outlive the timing loop: the totals run over all passes.
    DecodingSink sink;
    AutoFrameBuffer buffer(&sink);
    for ([[maybe_unused]] auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            // The last piece is whatever remains: a stream of 20000 bytes would give 78 full
            // pieces and one of 32.
            const size_t n = std::min(stream.size() - at, static_cast<size_t>(kPiece));
            buffer.AddBytes(stream.data() + at, static_cast<int>(n));
        }
    }
    // Checked once after the loop, so the comparison adds nothing to the measured time.
    if (sink.good != sink.frames) state.SkipWithError("a frame failed its checks");
    // The sink has already counted the frames of every pass, so this total is not multiplied by
    // the iterations; the byte count below is, because stream.size() covers a single pass.
    state.SetItemsProcessed(sink.frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_AssembleAndDecodeStream);

}  // namespace

BENCHMARK_MAIN();
