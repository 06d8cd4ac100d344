#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/win32_error.h"

// Access to the machine's HID interfaces. The Linux implementation lists the
// hidraw nodes; the simulated receiver offers its own interfaces through the
// same two classes, and tests use the recording fake in tests/support.
//
// Ownership: a HidBackend is built once (see service/hid_factory.h) and
// outlives every HidInterface it opened. A HidInterface is owned by whoever
// holds the unique_ptr; destroying it closes the node and drops the lock.

namespace hid {

// At most this many interfaces are ever examined by an enumeration.
constexpr uint32_t kMaxInterfaces = 64;
// Reports the kernel keeps queued for one reader of a hidraw node.
constexpr uint16_t kInputBufferCount = 64;

// Report lengths of one interface, report ID byte included; 0 for a kind
// the interface does not declare.
struct ReportLengths {
    uint16_t input = 0;
    uint16_t output = 0;
    uint16_t feature = 0;
};

// What a report descriptor says: the lengths, and whether some Report ID
// item numbers the reports.
struct DescriptorInfo {
    ReportLengths lengths;
    bool numbered = false;  // some Report ID item was seen
};

// Turns a report descriptor into its DescriptorInfo; false when it cannot
// be parsed. Backends that only get the raw descriptor from their system
// are handed one.
using DescriptorParser = bool (*)(const uint8_t* data, size_t size, DescriptorInfo& info);

// What a read or write returns when nothing completed in time; the
// interface stays usable. Every other failure (a hang-up, EIO, ENODEV) is
// one of another kind, kClosed where the device has gone.
inline platform::Status TimedOut() {
    return platform::Status::Failure(platform::ErrorKind::kTimeout, win32::kTimeout,
                                     "no report in time");
}
// What an interface of a device that has gone returns.
inline platform::Status DeviceGone() {
    return platform::Status::Failure(platform::ErrorKind::kClosed, win32::kDeviceNotConnected,
                                     "the device has gone");
}

// One open, exclusively held interface. Read may run on one thread while
// GetFeature/SetFeature run on another; nothing else may overlap.
class HidInterface {
public:
    virtual ~HidInterface() = default;

    // Lengths from the interface's report descriptor; a failure when it
    // cannot be read or parsed.
    virtual platform::Status GetReportLengths(ReportLengths& lengths) = 0;
    // Number of input reports the driver queues for this reader.
    virtual uint16_t GetInputBufferCount() { return kInputBufferCount; }

    // Waits up to timeoutMs (0xFFFFFFFF: forever) for one input report and
    // copies it into buffer (at most length bytes; byte 0 is the report ID,
    // also for devices that number no reports). bytesRead is set on ok only;
    // TimedOut() when nothing came.
    virtual platform::Status Read(uint8_t* buffer, size_t length, uint32_t timeoutMs,
                          size_t& bytesRead) = 0;
    // Sends one output report (byte 0 the report ID) within timeoutMs.
    virtual platform::Status Write(const uint8_t* buffer, size_t length, uint32_t timeoutMs) = 0;

    // True when CancelReads works, so that a reader may wait with no
    // time-out; a reader of any other interface polls with a time-out.
    virtual bool CanCancelReads() const { return false; }
    // From another thread: a Read waiting now, and every later one, returns
    // TimedOut() at once. Called before the interface is closed.
    virtual void CancelReads() {}

    // Feature reports, report ID in byte 0 of the buffer. GetFeature fills
    // the buffer with the device's answer.
    virtual platform::Status GetFeature(uint8_t* buffer, size_t length) = 0;
    virtual platform::Status SetFeature(const uint8_t* buffer, size_t length) = 0;

    // Discards input reports already queued for this reader.
    virtual platform::Status FlushQueue() = 0;
    // The device's serial number as text; kNotFound when it has none.
    virtual platform::Status GetSerialNumber(std::string& serial) = 0;
};

// What can be learnt of an interface without opening it for I/O and
// without holding it: enough to tell one receiver from another.
struct InterfaceIdentity {
    std::string path;      // as ListInterfaces gives it
    std::string serial;    // the HID serial-number string; empty when it has none
    // Where the device is plugged in, stable across replugging into the
    // same port: the HID physical path on Linux (the USB port and
    // interface), the interface path on Windows.
    std::string location;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Reads the identifiers, serial number and location of the interface at
    // path without opening it exclusively (another process may hold it, and
    // a process holding it is not disturbed). True when it carries vendorId
    // and productId and identity was filled; false otherwise, also where the
    // backend cannot tell.
    virtual bool Probe(const std::string& path, uint16_t vendorId, uint16_t productId,
                       InterfaceIdentity& identity) {
        (void)path;
        (void)vendorId;
        (void)productId;
        (void)identity;
        return false;
    }

    // Paths of the present interfaces in a stable order (hidraw: by node
    // number), at most kMaxInterfaces. An empty list when none can be listed.
    virtual std::vector<std::string> ListInterfaces() = 0;

    // Opens the interface for reading and writing, exclusively, and returns
    // it when its vendor and product identifiers are the given ones.
    // Null when the open fails, another process holds the interface, or the
    // identifiers differ.
    virtual std::unique_ptr<HidInterface> OpenAndMatch(const std::string& path, uint16_t vendorId,
                                                       uint16_t productId) = 0;

    // Whether two paths name one interface, such as the path an interface
    // was opened by and the one its removal names. Exactly equal here (a
    // hidraw node's name); a system whose notifications spell a path in
    // another letter case than its listing compares as it does.
    virtual bool SamePath(const std::string& a, const std::string& b) const { return a == b; }
};

}  // namespace hid
