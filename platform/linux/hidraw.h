#pragma once

#include <memory>

#include "platform/device_watcher.h"
#include "platform/hid.h"

// The Linux HID layer: hidraw nodes listed through libudev and watched with a
// udev monitor.

namespace hid {

// Lists /dev/hidraw* through libudev (subsystem "hidraw") by node number.
// Compares the identifiers on a read-only, unlocked descriptor first; only a
// matching node is opened O_RDWR | O_NONBLOCK | O_CLOEXEC and locked with
// flock(LOCK_EX | LOCK_NB), so an interface another process holds never
// matches and no other device is ever locked.
// The kernel hands out the raw report descriptor; parse (the device layer's
// parser) turns it into the report lengths and tells whether reports carry
// an ID.
std::unique_ptr<HidBackend> MakeHidrawBackend(DescriptorParser parse);

// A udev monitor on subsystem "hidraw": "add" is arrival, "remove" is removal,
// with the node path. It listens to udevd's events when udevd runs (so that
// the node exists and has its rights when the arrival is seen), else to the
// kernel's.
std::unique_ptr<DeviceWatcher> MakeUdevWatcher();

}  // namespace hid
