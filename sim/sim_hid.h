#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvel_ids.h"
#include "platform/device_watcher.h"
#include "platform/hid.h"
#include "sim/sim_receiver.h"

// The simulated receiver as an in-process HID backend: one interface at
// kSimulatorPath that replays the model's reports, with unplug and replug on
// the model's timer (or at a test's request) reported through a watcher.
//
// Ownership: the backend, every interface it opened and its watcher share one
// state object, so none of them can outlive what it uses; the backend owns
// the timer thread that unplugs and replugs, and joins it when destroyed.

namespace sim {

constexpr const char* kSimulatorPath = "sim:orvel0";

class SimulatedHid final : public hid::HidBackend {
public:
    SimulatedHid(SimConfig config, Source source, uint16_t vendorId = kOrvelVendorId,
                 uint16_t productId = kOrvelProductId);
    ~SimulatedHid() override;
    SimulatedHid(const SimulatedHid&) = delete;
    SimulatedHid& operator=(const SimulatedHid&) = delete;

    std::vector<std::string> ListInterfaces() override;
    std::unique_ptr<hid::HidInterface> OpenAndMatch(const std::string& path, uint16_t vendorId,
                                                    uint16_t productId) override;

    // Held or not: the serial number is the configuration's (serial=).
    bool Probe(const std::string& path, uint16_t vendorId, uint16_t productId,
               hid::InterfaceIdentity& identity) override;

    std::unique_ptr<hid::DeviceWatcher> MakeWatcher();

    // Every feature report written so far, oldest first.
    std::vector<FeatureWrite> FeatureWrites();
    // The device goes away / comes back now (also what the timer does).
    void Unplug();
    void Replug();
    bool IsPlugged();
    // An extra input report, delivered before anything the model has due.
    void InjectReport(std::vector<uint8_t> report);

    struct State;

private:
    std::shared_ptr<State> state;
    std::thread timer;
};

}  // namespace sim
