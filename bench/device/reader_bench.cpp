// Reader latency: from the moment a report is handed to the HID layer until
// the reader has appended its entry and woken the consumer's event. The
// simulated receiver stands in for the kernel, so this is the cost of the
// reader thread itself (wake-up, copy, queue lock, event), not of USB.

#include <benchmark/benchmark.h>

#include <chrono>

#include "device/orvel_device.h"
#include "sim/sim_hid.h"
#include "tests/support/new_event.h"

namespace {

sim::Source Silent() {
    sim::Source source;
    std::string error;
    sim::ParseGroupLog("D3A3 0000 0000 0000\n", source, error);
    return source;
}

void BM_ReportToQueue(benchmark::State& state) {
    sim::SimConfig config;
    config.statusMs = 0;
    config.speed = 1e-6;  // the log never plays: only injected reports arrive
    sim::SimulatedHid simulated(config, Silent());
    listCS<ByteBuffer> groups;
    listCS<ByteBuffer> status;
    const std::unique_ptr<Event> appendedEvent = NewEvent();
    Event& appended = *appendedEvent;
    OrvelDevice device(simulated);
    device.SetAppendEvent(&appended);
    device.AttachQueues(&groups, &status);
    if (!device.Open()) {
        state.SkipWithError("cannot open the simulated receiver");
        return;
    }
    // The first group of the log is due at once: take it out of the way.
    appended.Wait(1000);
    groups.Lock();
    groups.clear();
    groups.Unlock();

    const std::vector<uint8_t> report = {1, 0xD3, 0xA3, 0xE5, 0x55, 0x6E, 0x4C, 0xD3, 0x01, 0x00};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        simulated.InjectReport(report);
        if (!appended.Wait(1000)) {
            state.SkipWithError("no entry within 1 s");
            break;
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        groups.Lock();
        groups.pop_front();
        groups.Unlock();
    }
    device.Close();
}
BENCHMARK(BM_ReportToQueue)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_OptionWord(benchmark::State& state) {
    sim::SimConfig config;
    config.option = 0x00010000;
    sim::SimulatedHid simulated(config, Silent());
    OrvelDevice device(simulated);
    if (!device.Open()) {
        state.SkipWithError("cannot open the simulated receiver");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(device.GetOptionWord());
}
BENCHMARK(BM_OptionWord);

}  // namespace

BENCHMARK_MAIN();
