// Group logs, hid-recorder files and the simulator setting come from users.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/sim_receiver.h"

// Runs one arbitrary input through four parsers in turn, reusing the same source and error string,
// and traps when an accepted result breaks its promised shape: ten bytes starting with 1 for a
// group log, 1 to 4096 bytes for a recording.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    sim::Source source;
    if (sim::ParseGroupLog(text, source, error)) {
        for (const auto& r : source.reports) {
            if (r.bytes.size() != 10 || r.bytes[0] != 1) __builtin_trap();
        }
    }
    if (sim::ParseHidRecording(text, source, error)) {
        for (const auto& r : source.reports) {
            if (r.bytes.empty() || r.bytes.size() > 4096) __builtin_trap();
        }
        // Replay a little of it through the model.
        sim::SimConfig config;
        // Speed 0 drops the pacing, so the loop gets reports without waiting for their recorded
        // times.
        config.speed = 0;
        sim::ReceiverModel model(config, source);
        model.Start(sim::SimClock::now());
        std::vector<uint8_t> report;
        auto next = sim::SimClock::now();
        for (int i = 0; i < 8 && model.NextReport(sim::SimClock::now(), report, next); ++i) {
        }
    }
    sim::ParseSourceText(text, source, error);
    sim::SimConfig config;
    sim::ParseSpec(text, config, error);
    return 0;
}
