#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/windows/hid_calls.h"

namespace platform::windows {

// HID access through SetupAPI and the HID class driver (hid.dll): the
// present interfaces of GUID_DEVINTERFACE_HID, whose identifiers are read
// through a handle that asks for no access and shares everything; the one
// that matches is opened exclusively (share mode 0, so an interface another
// process holds does not open) for overlapped I/O. Report lengths are the system's own figures from
// HidP_GetCaps. The calls on an interface's handle go through `calls`,
// which must outlive the backend and every interface it opened.
class SetupApiHidBackend final : public hid::HidBackend {
public:
    explicit SetupApiHidBackend(const HidCalls& calls = SystemHidCalls()) : calls(calls) {}
    std::vector<std::string> ListInterfaces() override;
    std::unique_ptr<hid::HidInterface> OpenAndMatch(const std::string& path, uint16_t vendorId,
                                                    uint16_t productId) override;
    // Through a handle that asks for no access and shares everything, as
    // OpenAndMatch asks for the identifiers; the location is the path.
    bool Probe(const std::string& path, uint16_t vendorId, uint16_t productId,
               hid::InterfaceIdentity& identity) override;
    // Case-blind, as Windows compares object names: a device-interface
    // notification spells the path SetupAPI listed in another letter case.
    bool SamePath(const std::string& a, const std::string& b) const override;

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

    Status GetReportLengths(hid::ReportLengths& lengths) override;
    // The driver's current ring of input reports for this handle
    // (HidD_GetNumInputBuffers); kInputBufferCount when it does not say.
    uint16_t GetInputBufferCount() override;
    // Asks the driver for a ring of that many input reports.
    bool SetInputBufferCount(uint32_t count);

    // Reads can be cancelled: a reader may wait with no time-out.
    bool CanCancelReads() const override { return true; }
    // CancelIoEx on the handle, from the closing thread; the reads pending
    // now and every later one return hid::TimedOut().
    void CancelReads() override;
    Status Read(uint8_t* buffer, size_t length, uint32_t timeoutMs, size_t& bytesRead) override;
    Status Write(const uint8_t* buffer, size_t length, uint32_t timeoutMs) override;
    Status GetFeature(uint8_t* buffer, size_t length) override;
    Status SetFeature(const uint8_t* buffer, size_t length) override;
    Status FlushQueue() override;
    Status GetSerialNumber(std::string& serial) override;

    // Vendor and product identifiers (HidD_GetAttributes).
    bool GetIds(uint16_t& vendorId, uint16_t& productId);

private:
    // One overlapped transfer with a time-out: a transfer still pending when
    // the time runs out is cancelled, and its end is awaited before the
    // buffer goes back to the caller. One that completed all the same is ok.
    Status Transfer(bool read, uint8_t* buffer, size_t length, uint32_t timeoutMs,
                    size_t& transferred);
    const HidCalls& calls;
    HANDLE handle;
    std::atomic<bool> cancelled{false};
};

}  // namespace platform::windows
