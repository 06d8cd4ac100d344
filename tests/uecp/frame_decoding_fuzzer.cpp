// Feeds arbitrary bytes to the assembler in pieces chosen by the input and
// decodes every frame it delivers, checking what must hold for any stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "uecp/frame_encoding.h"
#include "uecp/frame_decoding.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

class DecodingSink : public FrameSink {
public:
    void OnFrame(const char* frame, int length, AutoFrameBuffer* /*source*/) override {
        Check(length >= 2 && length <= uecp::kMaxStuffedFrameLength);
        Check(static_cast<unsigned char>(frame[0]) == uecp::kStart);
        Check(static_cast<unsigned char>(frame[length - 1]) == uecp::kStop);
        // Only the ends may be frame markers.
        for (int i = 1; i < length - 1; ++i) {
            Check(static_cast<unsigned char>(frame[i]) < uecp::kStart);
        }

        // An exact copy, so that any read past the frame shows.
        std::vector<char> copy(frame, frame + length);
        const std::unique_ptr<FrameData> data(DecodeFrame(copy.data(), length));
        Check(data != nullptr);
        Check(data->GetSize() >= 0 && data->GetSize() <= uecp::kMaxMessageLength);

        std::vector<unsigned char> plain(static_cast<size_t>(length));
        int n = -1;
        UnstuffFrame(reinterpret_cast<const unsigned char*>(copy.data()), length, plain.data(), &n);
        Check(n >= 2 && n <= length);
        if (data->lengthOk) Check(n == data->GetSize() + uecp::kFrameOverhead);

        // A frame that passes both checks with address 0 and a real CRC is
        // exactly what the encoder makes from its message and counter.
        if (data->crcOk && data->lengthOk && plain[1] == 0 && plain[2] == 0 &&
            !(plain[n - 3] == 0x52 && plain[n - 2] == 0x53)) {
            unsigned char counter = data->sequence;
            std::vector<unsigned char> wire(
                static_cast<size_t>(uecp::StuffedFrameCapacity(data->GetSize())));
            int wireLength = 0;
            Check(BuildFrame(counter, data->GetData(), data->GetSize(), wire.data(), &wireLength));
            std::vector<unsigned char> again(static_cast<size_t>(wireLength));
            int againLength = 0;
            UnstuffFrame(wire.data(), wireLength, again.data(), &againLength);
            Check(againLength == n &&
                  std::memcmp(again.data(), plain.data(), static_cast<size_t>(n)) == 0);
        }
        ++frames;
    }
    void OnFrameDiscarded() override { ++discarded; }

    int frames = 0;
    int discarded = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the piece size, as a receiver's reads would.
    const std::size_t piece = 1 + data[0];
    const auto* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    DecodingSink sink;
    AutoFrameBuffer buffer(&sink);
    for (std::size_t at = 0; at < length; at += piece) {
        const std::size_t n = length - at < piece ? length - at : piece;
        buffer.AddBytes(bytes + at, static_cast<int>(n));
        Check(buffer.GetCount() >= 0 && buffer.GetCount() < uecp::kMaxStuffedFrameLength);
        Check(buffer.IsCollecting() == (buffer.GetCount() > 0));
    }

    // The same bytes handed straight to the decoder, as a direct caller might.
    const std::unique_ptr<FrameData> direct(DecodeFrame(bytes, static_cast<int>(length)));
    Check(direct != nullptr);
    return 0;
}
