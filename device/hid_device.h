#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/hid.h"
#include "platform/status.h"

// One HID interface, found by vendor and product identifier among the
// interfaces the backend lists, opened exclusively, with reads and writes
// under time-outs and feature-report exchange. It knows nothing of the
// reports' contents.
//
// Its failures come in these kinds: kNotFound (no matching interface),
// kAlreadyExists (one is open already), kWrongState (none is open),
// kInvalidArgument (a buffer that does not fit the reports, a lost handle),
// kTimeout (nothing in time; the interface stays usable) and kIoError (the
// interface failed, which a reader takes for the device gone; the
// interface's own codes and message are kept).
//
// Ownership: the object owns the open interface (`handle`) and releases it on
// Close and in the destructor. The backend is borrowed and must outlive it.
//
// Threads: no lock. One thread may be inside Read while another exchanges
// feature reports; opening, closing and destroying must not overlap with
// anything else (OrvelDevice keeps to that).
class CHIDDevice {
public:
    // Paths longer than this do not fit the enumeration's path buffer and end
    // the walk as an unreadable interface would.
    static constexpr size_t kMaxPathLength = 259;
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    explicit CHIDDevice(hid::HidBackend& backend);
    virtual ~CHIDDevice();
    CHIDDevice(const CHIDDevice&) = delete;
    CHIDDevice& operator=(const CHIDDevice&) = delete;

    // Path of the interface at enumeration index i (0-based, below 64).
    bool GetInterfacePath(uint32_t index, std::string& path);
    // The interface at path, opened exclusively, when it carries v and p;
    // null otherwise.
    std::unique_ptr<hid::HidInterface> OpenAndMatch(const std::string& path, uint16_t vendorId,
                                                    uint16_t productId);

    uint32_t CountDevices(uint16_t vendorId, uint16_t productId);
    // Ok, kNotFound or kAlreadyExists.
    platform::Status OpenByOrdinal(uint32_t ordinal, uint16_t vendorId, uint16_t productId,
                                   uint16_t inputBufferRequest);
    platform::Status OpenByPath(const std::string& path, uint16_t vendorId, uint16_t productId,
                                uint16_t inputBufferRequest);

    bool IsOpen();
    // Ok, kWrongState or kInvalidArgument (the handle was lost).
    platform::Status Close();

    // Reads reportCount input reports (the first waits up to the read
    // time-out, the others are taken only when already queued). The buffer
    // must hold reportCount x input report length bytes. Ok, kWrongState,
    // kTimeout, kIoError or kInvalidArgument; bytesRead is written on ok only.
    platform::Status Read(uint8_t* buffer, uint32_t length, uint16_t reportCount,
                          uint32_t& bytesRead);
    // Ok, kWrongState, kTimeout, kIoError or kInvalidArgument.
    platform::Status Write(const uint8_t* buffer, uint32_t length);
    // Buffer byte 0 is the report ID. Ok, kWrongState or kIoError.
    platform::Status GetFeature(uint8_t* buffer, uint32_t length);
    platform::Status SetFeature(const uint8_t* buffer, uint32_t length);

    // Fills serial (at most size characters, the low byte of each character)
    // from the k-th matching interface; kNotFound when no serial was read.
    platform::Status GetSerialNumber(uint32_t ordinal, uint16_t vendorId, uint16_t productId,
                                     char* serial, uint32_t size);
    platform::Status FlushQueue();
    // See hid::HidInterface: false while closed or when the interface's
    // reads cannot be cancelled. CancelReads may run while another thread is
    // inside Read.
    bool CanCancelReads();
    void CancelReads();

    void SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs);
    void GetTimeouts(uint32_t& readTimeoutMs, uint32_t& writeTimeoutMs) const;
    uint16_t GetInputReportLength() const { return inputReportLength; }
    uint16_t GetOutputReportLength() const { return outputReportLength; }
    uint16_t GetFeatureReportLength() const { return featureReportLength; }
    // The recorded count, or 32 when none is recorded.
    uint16_t GetInputBufferCount() const;
    const std::string& GetDevicePath() const { return devicePath; }

protected:
    bool ReadCapabilities(uint16_t inputBufferRequest);
    void Reset();

    hid::HidBackend& backend;

    // Invalid (null) when closed.
    std::unique_ptr<hid::HidInterface> handle;
    // Set on every successful open, kept on close.
    std::string devicePath;
    std::atomic<bool> openFlag{false};
    std::atomic<uint32_t> readTimeout{kInfinite};
    std::atomic<uint32_t> writeTimeout{kInfinite};
    std::atomic<uint16_t> inputReportLength{0};
    std::atomic<uint16_t> outputReportLength{0};
    std::atomic<uint16_t> featureReportLength{0};
    // 0 while closed (no maximum is recorded on this platform); the driver's
    // per-reader queue once open.
    std::atomic<uint16_t> inputBufferCount{0};
};
