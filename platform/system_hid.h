#pragma once

#include <memory>

#include "platform/device_watcher.h"
#include "platform/hid.h"

// The system's own HID access, for the program's start: hidraw nodes and a
// udev monitor on Linux, SetupAPI and hid.dll on Windows.
namespace hid {

// parse is used by backends that get only a raw report descriptor from
// their system (Linux); a system that measures reports itself ignores it.
std::unique_ptr<HidBackend> MakeSystemHidBackend(DescriptorParser parse);
// Null where the system's notifications reach the program another way
// (on Windows, through the service's control handler).
std::unique_ptr<DeviceWatcher> MakeSystemDeviceWatcher();
// "hidraw" or "SetupAPI", for a start-up line.
const char* SystemHidName();

}  // namespace hid
