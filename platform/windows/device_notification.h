#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

// Arrival and removal of HID interfaces, delivered to a service as
// device-event controls (SERVICE_CONTROL_DEVICEEVENT) once it has
// registered for them on its status handle.
namespace platform::windows {

// Owns one registration (RegisterDeviceNotificationW) and ends it
// (UnregisterDeviceNotification) when destroyed or reset.
class DeviceNotification {
public:
    DeviceNotification() = default;
    ~DeviceNotification() { Reset(); }
    DeviceNotification(const DeviceNotification&) = delete;
    DeviceNotification& operator=(const DeviceNotification&) = delete;

    // Registers for the HID interface class (GUID_DEVINTERFACE_HID) on a
    // service status handle (DEVICE_NOTIFY_SERVICE_HANDLE), ending a
    // registration held before. The system's code on failure, when nothing
    // is held.
    uint32_t RegisterHidInterfaces(SERVICE_STATUS_HANDLE statusHandle);
    void Reset();
    bool IsRegistered() const { return notification != nullptr; }

private:
    HDEVNOTIFY notification = nullptr;
};

struct DeviceInterfaceEvent {
    enum class Kind { Arrival, Removal };
    Kind kind;
    std::string path;  // the interface's path, UTF-8
};

// The event of a device-event control: an arrival (DBT_DEVICEARRIVAL) or a
// completed removal (DBT_DEVICEREMOVECOMPLETE) of a device interface
// (DEV_BROADCAST_DEVICEINTERFACE_W), with its path. Nothing for other
// event types, other broadcasts and records too short to hold what they
// claim. The path is read only within the record's own size, up to its
// first NUL.
std::optional<DeviceInterfaceEvent> DecodeDeviceInterfaceEvent(uint32_t eventType,
                                                               const void* eventData);

}  // namespace platform::windows
