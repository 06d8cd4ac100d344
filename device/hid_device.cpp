#include "device/hid_device.h"

#include <algorithm>
#include <cstring>
#include <vector>

const char* HidResultName(HidResult result) {
    switch (result) {
        case HidResult::Ok: return "Ok";
        case HidResult::NotFound: return "NotFound";
        case HidResult::NotOpen: return "NotOpen";
        case HidResult::AlreadyOpen: return "AlreadyOpen";
        case HidResult::Timeout: return "Timeout";
        case HidResult::IoError: return "IoError";
        case HidResult::BadHandle: return "BadHandle";
        case HidResult::BadLength: return "BadLength";
    }
    return "?";
}

namespace {
HidResult FromIo(hid::IoStatus status) {
    switch (status) {
        case hid::IoStatus::Ok: return HidResult::Ok;
        case hid::IoStatus::Timeout: return HidResult::Timeout;
        case hid::IoStatus::Failed: break;
    }
    return HidResult::IoError;
}

// The walk's list: one listing per walk, so that indices cannot shift under
// it, cut at the first path that does not fit (it ends the walk).
std::vector<std::string> WalkList(hid::HidBackend& backend) {
    std::vector<std::string> paths = backend.ListInterfaces();
    if (paths.size() > hid::kMaxInterfaces) paths.resize(hid::kMaxInterfaces);
    auto tooLong = std::find_if(paths.begin(), paths.end(), [](const std::string& p) {
        return p.empty() || p.size() > CHIDDevice::kMaxPathLength;
    });
    paths.erase(tooLong, paths.end());
    return paths;
}
}  // namespace

CHIDDevice::CHIDDevice(hid::HidBackend& backend) : backend(backend) { Reset(); }

CHIDDevice::~CHIDDevice() { Close(); }

void CHIDDevice::Reset() {
    handle.reset();
    openFlag = false;
    inputReportLength = 0;
    outputReportLength = 0;
    featureReportLength = 0;
    inputBufferCount = 0;
}

bool CHIDDevice::GetInterfacePath(uint32_t index, std::string& path) {
    if (index >= hid::kMaxInterfaces) return false;
    const std::vector<std::string> paths = WalkList(backend);
    if (index >= paths.size()) return false;
    path = paths[index];
    return true;
}

std::unique_ptr<hid::HidInterface> CHIDDevice::OpenAndMatch(const std::string& path,
                                                            uint16_t vendorId, uint16_t productId) {
    return backend.OpenAndMatch(path, vendorId, productId);
}

uint32_t CHIDDevice::CountDevices(uint16_t vendorId, uint16_t productId) {
    uint32_t count = 0;
    for (const std::string& path : WalkList(backend)) {
        if (OpenAndMatch(path, vendorId, productId)) ++count;  // closed at once
    }
    return count;
}

HidResult CHIDDevice::OpenByOrdinal(uint32_t ordinal, uint16_t vendorId, uint16_t productId,
                                    uint16_t inputBufferRequest) {
    if (openFlag) return HidResult::AlreadyOpen;
    uint32_t match = 0;
    for (const std::string& path : WalkList(backend)) {
        std::unique_ptr<hid::HidInterface> found = OpenAndMatch(path, vendorId, productId);
        if (!found) continue;
        if (match++ != ordinal) continue;  // other matches are closed at once
        handle = std::move(found);
        devicePath = path;
        openFlag = true;
        ReadCapabilities(inputBufferRequest);
        return HidResult::Ok;
    }
    return HidResult::NotFound;
}

HidResult CHIDDevice::OpenByPath(const std::string& path, uint16_t vendorId, uint16_t productId,
                                 uint16_t inputBufferRequest) {
    if (openFlag) return HidResult::AlreadyOpen;
    std::unique_ptr<hid::HidInterface> found = OpenAndMatch(path, vendorId, productId);
    if (!found) return HidResult::NotFound;
    handle = std::move(found);
    devicePath = path;
    openFlag = true;
    ReadCapabilities(inputBufferRequest);
    return HidResult::Ok;
}

bool CHIDDevice::ReadCapabilities(uint16_t inputBufferRequest) {
    hid::ReportLengths lengths;
    if (!handle || !handle->GetReportLengths(lengths)) return false;
    if (lengths.input != 0) inputReportLength = lengths.input;
    if (lengths.output != 0) outputReportLength = lengths.output;
    if (lengths.feature != 0) featureReportLength = lengths.feature;
    // The kernel's per-reader queue has a fixed size; a request cannot raise
    // it, so the driver's own number is recorded whatever was asked.
    (void)inputBufferRequest;
    inputBufferCount = handle->GetInputBufferCount();
    return true;
}

bool CHIDDevice::IsOpen() {
    if (!openFlag) return false;
    if (handle) return true;
    Reset();
    return false;
}

HidResult CHIDDevice::Close() {
    if (!openFlag) return HidResult::NotOpen;
    if (!handle) {
        Reset();
        return HidResult::BadHandle;
    }
    Reset();  // releases the handle
    return HidResult::Ok;
}

HidResult CHIDDevice::Read(uint8_t* buffer, uint32_t length, uint16_t reportCount,
                           uint32_t& bytesRead) {
    const uint8_t first = length > 0 ? buffer[0] : 0;
    const uint32_t reportLength = inputReportLength;
    if (static_cast<uint64_t>(length) < static_cast<uint64_t>(reportCount) * reportLength ||
        reportCount > inputBufferCount) {
        return HidResult::BadLength;
    }
    if (length > 0) {
        std::memset(buffer, 0, length);
        buffer[0] = first;
    }
    if (!IsOpen()) return HidResult::NotOpen;
    if (reportCount == 0 || reportLength == 0) {
        bytesRead = 0;
        return HidResult::Ok;
    }

    uint32_t total = 0;
    for (uint16_t i = 0; i < reportCount; ++i) {
        size_t got = 0;
        // Only the first report is waited for; the rest are taken when queued.
        const uint32_t wait = i == 0 ? readTimeout.load() : 0;
        const hid::IoStatus status =
            handle->Read(buffer + static_cast<size_t>(i) * reportLength, reportLength, wait, got);
        if (status != hid::IoStatus::Ok) {
            if (i == 0) return FromIo(status);
            if (status == hid::IoStatus::Failed) return HidResult::IoError;
            break;
        }
        total += static_cast<uint32_t>(got);
    }
    bytesRead = total;
    return HidResult::Ok;
}

HidResult CHIDDevice::Write(const uint8_t* buffer, uint32_t length) {
    if (length > outputReportLength) return HidResult::BadLength;
    if (!IsOpen()) return HidResult::NotOpen;
    return FromIo(handle->Write(buffer, length, writeTimeout));
}

HidResult CHIDDevice::GetFeature(uint8_t* buffer, uint32_t length) {
    if (!openFlag) return HidResult::NotOpen;
    if (!handle || length == 0) return HidResult::IoError;
    const uint8_t id = buffer[0];
    std::memset(buffer, 0, length);
    buffer[0] = id;
    return handle->GetFeature(buffer, length) ? HidResult::Ok : HidResult::IoError;
}

HidResult CHIDDevice::SetFeature(const uint8_t* buffer, uint32_t length) {
    if (!openFlag) return HidResult::NotOpen;
    if (!handle || length == 0) return HidResult::IoError;
    return handle->SetFeature(buffer, length) ? HidResult::Ok : HidResult::IoError;
}

bool CHIDDevice::GetSerialNumber(uint32_t ordinal, uint16_t vendorId, uint16_t productId,
                                 char* serial, uint32_t size) {
    bool failed = true;
    uint32_t match = 0;
    for (const std::string& path : WalkList(backend)) {
        std::unique_ptr<hid::HidInterface> found = OpenAndMatch(path, vendorId, productId);
        if (!found) continue;
        if (match++ != ordinal) continue;
        std::string text;
        if (!found->GetSerialNumber(text)) continue;
        // At most 256 characters were ever read; one byte of the caller's
        // buffer stays for the terminator, so the text is always terminated.
        if (text.size() > 256) text.resize(256);
        if (serial != nullptr && size > 0) {
            std::memset(serial, 0, size);
            std::memcpy(serial, text.data(), std::min<size_t>(text.size(), size - 1));
        }
        failed = false;
    }
    return failed;
}

bool CHIDDevice::FlushQueue() { return IsOpen() && handle->FlushQueue(); }

bool CHIDDevice::CanCancelReads() { return IsOpen() && handle->CanCancelReads(); }

void CHIDDevice::CancelReads() {
    if (IsOpen()) handle->CancelReads();
}

void CHIDDevice::SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    readTimeout = readTimeoutMs;
    writeTimeout = writeTimeoutMs;
}

void CHIDDevice::GetTimeouts(uint32_t& readTimeoutMs, uint32_t& writeTimeoutMs) const {
    readTimeoutMs = readTimeout;
    writeTimeoutMs = writeTimeout;
}

uint16_t CHIDDevice::GetInputBufferCount() const {
    const uint16_t count = inputBufferCount;
    return count == 0 ? 32 : count;
}
