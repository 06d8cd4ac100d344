/*
 * Subscribes a service to HID interface arrivals and removals, and turns the raw records that come
 * back into typed events. The class holds at most one registration: registering ends the earlier
 * one first, and Reset clears the member that the destructor also relies on. Decoding shares no
 * state with the class; it takes the type and record of one control and yields an event or
 * nothing.
 */
#include "platform/windows/device_notification.h"

#include <dbt.h>
extern "C" {
#include <hidsdi.h>
}

#include <cstddef>
#include <string_view>

#include "platform/windows/wide_text.h"

namespace platform::windows {

uint32_t DeviceNotification::RegisterHidInterfaces(SERVICE_STATUS_HANDLE statusHandle) {
    Reset();
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    HidD_GetHidGuid(&filter.dbcc_classguid);
    HDEVNOTIFY registered =
        RegisterDeviceNotificationW(statusHandle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    if (registered == nullptr) return GetLastError();
    notification = registered;
    return 0;
}

void DeviceNotification::Reset() {
    // The null check lets a repeated call do nothing, and clearing the member afterwards keeps the
    // destructor from ending the same registration twice.
    if (notification != nullptr) UnregisterDeviceNotification(notification);
    notification = nullptr;
}

std::optional<DeviceInterfaceEvent> DecodeDeviceInterfaceEvent(uint32_t eventType,
                                                               const void* eventData) {
    DeviceInterfaceEvent event{};
    if (eventType == DBT_DEVICEARRIVAL) {
        event.kind = DeviceInterfaceEvent::Kind::Arrival;
    } else if (eventType == DBT_DEVICEREMOVECOMPLETE) {
        event.kind = DeviceInterfaceEvent::Kind::Removal;
    } else {
        return std::nullopt;
    }
    if (eventData == nullptr) return std::nullopt;
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(eventData);
    constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    // The size comes first: only then is the rest of the header there to read.
    if (header->dbch_size < kNameOffset || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return std::nullopt;
    }
    const auto* broadcast = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(eventData);
    // dbch_size counts bytes from the start of the record, so a size of kNameOffset + 10 leaves
    // room for 5 characters; an odd byte at the end is dropped.
    const size_t capacity = (header->dbch_size - kNameOffset) / sizeof(wchar_t);
    std::wstring_view name(broadcast->dbcc_name, capacity);
    // Without a NUL, find gives npos and substr keeps the whole capacity.
    name = name.substr(0, name.find(L'\0'));
    event.path = Narrow(name);
    return event;
}

}  // namespace platform::windows
