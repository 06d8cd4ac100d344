#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/windows/hid_calls.h"

namespace platform::windows {

// HID access through SetupAPI and the HID class driver (hid.dll): the
// present interfaces of GUID_DEVINTERFACE_HID, opened exclusively (share
// mode 0, so an interface another process holds does not open) for
// overlapped I/O. Report lengths are the system's own figures from
// HidP_GetCaps. The calls on an interface's handle go through `calls`,
// which must outlive the backend and every interface it opened.
class SetupApiHidBackend final : public hid::HidBackend {
public:
    explicit SetupApiHidBackend(const HidCalls& calls = SystemHidCalls()) : calls(calls) {}
    std::vector<std::string> ListInterfaces() override;
    std::unique_ptr<hid::HidInterface> OpenAndMatch(const std::string& path, uint16_t vendorId,
                                                    uint16_t productId) override;

private:
    const HidCalls& calls;
};

// One open HID interface. Owns its handle.
class Win32HidInterface final : public hid::HidInterface {
public:
    Win32HidInterface(HANDLE handle, const HidCalls& calls) : calls(calls), handle(handle) {}
    ~Win32HidInterface() override;
    Win32HidInterface(const Win32HidInterface&) = delete;
    Win32HidInterface& operator=(const Win32HidInterface&) = delete;

    bool GetReportLengths(hid::ReportLengths& lengths) override;
    // The driver's current ring of input reports for this handle
    // (HidD_GetNumInputBuffers); kInputBufferCount when it does not say.
    uint16_t GetInputBufferCount() override;
    // Asks the driver for a ring of that many input reports.
    bool SetInputBufferCount(uint32_t count);

    hid::IoStatus Read(uint8_t* buffer, size_t length, uint32_t timeoutMs,
                       size_t& bytesRead) override;
    hid::IoStatus Write(const uint8_t* buffer, size_t length, uint32_t timeoutMs) override;
    bool GetFeature(uint8_t* buffer, size_t length) override;
    bool SetFeature(const uint8_t* buffer, size_t length) override;
    bool FlushQueue() override;
    bool GetSerialNumber(std::string& serial) override;

    // Vendor and product identifiers (HidD_GetAttributes).
    bool GetIds(uint16_t& vendorId, uint16_t& productId);

private:
    // One overlapped transfer with a time-out: a transfer still pending when
    // the time runs out is cancelled, and its end is awaited before the
    // buffer goes back to the caller.
    hid::IoStatus Transfer(bool read, uint8_t* buffer, size_t length, uint32_t timeoutMs,
                           size_t& transferred);
    const HidCalls& calls;
    HANDLE handle;
};

}  // namespace platform::windows
