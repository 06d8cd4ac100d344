#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/device_watcher.h"
#include "platform/hid.h"

// main() builds the HID layer once, here, and hands it down.
//
// With ORVELBRIDGE_SIMULATOR set, both parts come from the simulated receiver
// ("<file>[,key=value...]" or "demo"); otherwise from the system's own HID
// access (hidraw and udev on Linux, SetupAPI on Windows).

namespace hid {

struct HidPlatform {
    // Declared first so that it is destroyed last: the watcher may refer to it.
    std::unique_ptr<HidBackend> backend;
    std::unique_ptr<DeviceWatcher> watcher;
    // "hidraw", "SetupAPI" or "simulator (<spec>)", for a start-up line.
    std::string description;
};

// simulatorSpec is the value of ORVELBRIDGE_SIMULATOR, or null when unset
// (an empty value counts as unset). Returns false with a sentence in error
// when the simulator's file cannot be read or a key is wrong; the hidraw
// platform itself cannot fail to build (its errors appear when it is used).
bool MakeHidPlatform(const char* simulatorSpec, HidPlatform& platform, std::string& error);

}  // namespace hid
