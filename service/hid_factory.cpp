/*
 * Fills a HidPlatform with a matching backend, watcher and description, from the system or from
 * the simulator. The simulator's specification and source are checked before anything is replaced,
 * so a failure leaves the caller's platform as it was.
 */
#include "service/hid_factory.h"

#include "device/report_descriptor.h"
#include "platform/system_hid.h"
#include "sim/sim_hid.h"

namespace hid {

bool MakeHidPlatform(const char* simulatorSpec, HidPlatform& platform, std::string& error) {
    if (simulatorSpec == nullptr || *simulatorSpec == '\0') {
        // The old watcher goes before the assignment below destroys the backend it may refer to.
        platform.watcher.reset();
        platform.backend = MakeSystemHidBackend(ParseReportDescriptor);
        platform.watcher = MakeSystemDeviceWatcher();
        platform.description = SystemHidName();
        return true;
    }
    sim::SimConfig config;
    sim::Source source;
    std::string why;
    if (!sim::ParseSpec(simulatorSpec, config, why) || !sim::LoadSource(config, source, why)) {
        error = "ORVELBRIDGE_SIMULATOR: " + why;
        return false;
    }
    auto simulated = std::make_unique<sim::SimulatedHid>(config, std::move(source));
    platform.watcher.reset();
    // The watcher is made before the move, which leaves simulated null.
    platform.watcher = simulated->MakeWatcher();
    platform.backend = std::move(simulated);
    platform.description = std::string("simulator (") + simulatorSpec + ")";
    return true;
}

}  // namespace hid
