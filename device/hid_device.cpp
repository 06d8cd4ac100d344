/*
 * Finds a HID interface by vendor and product identifier, opens it through the backend and
 * exchanges input, output and feature reports over it. The searches share WalkList; a successful
 * open moves the matched interface into handle, and ReadCapabilities then records the report
 * lengths that Read and Write check buffers against. openFlag and handle are set together on open
 * and cleared together by Reset. Failures of report exchanges pass through FromInterface, so
 * callers can tell a time-out from a failed interface.
 */
#include "device/hid_device.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win32_error.h"

namespace {

using platform::ErrorKind;
using platform::Status;

Status NotFound() {
    return Status::Failure(ErrorKind::kNotFound, win32::kDeviceNotConnected,
                           "no matching HID interface");
}
Status NotOpen() {
    return Status::Failure(ErrorKind::kWrongState, win32::kInvalidHandle, "no HID interface is open");
}
Status AlreadyOpen() {
    return Status::Failure(ErrorKind::kAlreadyExists, win32::kAlreadyExists,
                           "a HID interface is open already");
}
Status BadLength() {
    return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                           "the buffer does not fit the reports");
}
Status LostHandle() {
    return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidHandle,
                           "the HID interface's handle was lost");
}

// An interface's failure as this class reports it: a time-out stays one,
// anything else is the interface failing, with its own codes and message.
Status FromInterface(const Status& status) {
    // The kind steers the caller: OrvelDevice's read loop carries on after a time-out and ends on
    // kIoError, so a failure of another kind must not pass under its own name.
    if (status.ok() || status.Is(ErrorKind::kTimeout) || status.Is(ErrorKind::kIoError))
        return status;
    return Status::FromSystem(ErrorKind::kIoError, status.ReportedCode(), status.SystemCode(),
                              status.Message());
}

// The walk's list: one listing per walk, so that indices cannot shift under
// it, cut at the first path that does not fit (it ends the walk).
std::vector<std::string> WalkList(hid::HidBackend& backend) {
    std::vector<std::string> paths = backend.ListInterfaces();
    if (paths.size() > hid::kMaxInterfaces) paths.resize(hid::kMaxInterfaces);
    // When every path fits, find_if returns end() and the erase removes nothing. With five paths
    // and the third 260 characters long, just the first two remain.
    auto tooLong = std::find_if(paths.begin(), paths.end(), [](const std::string& p) {
        return p.empty() || p.size() > CHIDDevice::kMaxPathLength;
    });
    paths.erase(tooLong, paths.end());
    return paths;
}
}  // namespace

CHIDDevice::CHIDDevice(hid::HidBackend& backend) : backend(backend) { Reset(); }

// Runs after a derived class's members are gone, so a class with a thread inside Read must stop it
// in its own destructor, as OrvelDevice does.
CHIDDevice::~CHIDDevice() { Close(); }

// devicePath and both time-outs are left alone, so they survive a close and apply to the next
// open.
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

Status CHIDDevice::OpenByOrdinal(uint32_t ordinal, uint16_t vendorId, uint16_t productId,
                                 uint16_t inputBufferRequest) {
    if (openFlag) return AlreadyOpen();
    uint32_t match = 0;
    for (const std::string& path : WalkList(backend)) {
        std::unique_ptr<hid::HidInterface> found = OpenAndMatch(path, vendorId, productId);
        if (!found) continue;
        // The old value is compared: with ordinal 1 the first match compares 0 and is skipped, the
        // second compares 1 and is kept.
        if (match++ != ordinal) continue;  // other matches are closed at once
        handle = std::move(found);
        devicePath = path;
        openFlag = true;
        // A failure here does not fail the open; the lengths then stay 0, as Reset left them.
        ReadCapabilities(inputBufferRequest);
        return {};
    }
    return NotFound();
}

Status CHIDDevice::OpenByPath(const std::string& path, uint16_t vendorId, uint16_t productId,
                              uint16_t inputBufferRequest) {
    if (openFlag) return AlreadyOpen();
    std::unique_ptr<hid::HidInterface> found = OpenAndMatch(path, vendorId, productId);
    if (!found) return NotFound();
    handle = std::move(found);
    devicePath = path;
    openFlag = true;
    ReadCapabilities(inputBufferRequest);
    return {};
}

bool CHIDDevice::ReadCapabilities(uint16_t inputBufferRequest) {
    hid::ReportLengths lengths;
    if (!handle || !handle->GetReportLengths(lengths).ok()) return false;
    if (lengths.input != 0) inputReportLength = lengths.input;
    if (lengths.output != 0) outputReportLength = lengths.output;
    if (lengths.feature != 0) featureReportLength = lengths.feature;
    // The kernel's per-reader queue has a fixed size; a request cannot raise
    // it, so the driver's own number is recorded whatever was asked.
    (void)inputBufferRequest;
    inputBufferCount = handle->GetInputBufferCount();
    return true;
}

// Not virtual, so Read on OrvelDevice's reader thread reaches this lock-free test and not
// OrvelDevice::IsOpen, which takes callLock. With that lock, a Close holding it while joining the
// reader would deadlock.
bool CHIDDevice::IsOpen() {
    if (!openFlag) return false;
    if (handle) return true;
    Reset();
    return false;
}

Status CHIDDevice::Close() {
    if (!openFlag) return NotOpen();
    if (!handle) {
        Reset();
        return LostHandle();
    }
    Reset();  // releases the handle
    return {};
}

Status CHIDDevice::Read(uint8_t* buffer, uint32_t length, uint16_t reportCount,
                        uint32_t& bytesRead) {
    // Byte 0 is saved because the clearing below would wipe it; with length 0 the buffer is not
    // touched, so it may then be null.
    const uint8_t first = length > 0 ? buffer[0] : 0;
    const uint32_t reportLength = inputReportLength;
    if (static_cast<uint64_t>(length) < static_cast<uint64_t>(reportCount) * reportLength ||
        reportCount > inputBufferCount) {
        return BadLength();
    }
    if (length > 0) {
        std::memset(buffer, 0, length);
        buffer[0] = first;
    }
    if (!IsOpen()) return NotOpen();
    if (reportCount == 0 || reportLength == 0) {
        bytesRead = 0;
        return {};
    }

    uint32_t total = 0;
    for (uint16_t i = 0; i < reportCount; ++i) {
        size_t got = 0;
        // Only the first report is waited for; the rest are taken when queued.
        const uint32_t wait = i == 0 ? readTimeout.load() : 0;
        // Each report starts at its own multiple of reportLength, so a short one does not shift
        // the next. The total is therefore a sum of bytes received, not necessarily the offset
        // where the data ends.
        const Status status = FromInterface(
            handle->Read(buffer + static_cast<size_t>(i) * reportLength, reportLength, wait, got));
        if (!status.ok()) {
            // With reportCount 3 and nothing queued after the first, the call is ok with one
            // report. An I/O error at any position is returned instead, and bytesRead stays
            // unwritten although earlier reports are already in the buffer.
            if (i == 0 || status.Is(ErrorKind::kIoError)) return status;
            break;
        }
        total += static_cast<uint32_t>(got);
    }
    bytesRead = total;
    return {};
}

Status CHIDDevice::Write(const uint8_t* buffer, uint32_t length) {
    if (length > outputReportLength) return BadLength();
    if (!IsOpen()) return NotOpen();
    return FromInterface(handle->Write(buffer, length, writeTimeout));
}

Status CHIDDevice::GetFeature(uint8_t* buffer, uint32_t length) {
    if (!openFlag) return NotOpen();
    // FromInterface turns BadLength's kInvalidArgument into kIoError, so a lost handle or an empty
    // buffer reports the same kind as a failed exchange.
    if (!handle || length == 0) return FromInterface(BadLength());
    const uint8_t id = buffer[0];
    std::memset(buffer, 0, length);
    buffer[0] = id;
    return FromInterface(handle->GetFeature(buffer, length));
}

Status CHIDDevice::SetFeature(const uint8_t* buffer, uint32_t length) {
    if (!openFlag) return NotOpen();
    if (!handle || length == 0) return FromInterface(BadLength());
    return FromInterface(handle->SetFeature(buffer, length));
}

Status CHIDDevice::GetSerialNumber(uint32_t ordinal, uint16_t vendorId, uint16_t productId,
                                   char* serial, uint32_t size) {
    Status result = Status::Failure(ErrorKind::kNotFound, win32::kNotFound,
                                    "no serial number was read");
    uint32_t match = 0;
    // Works on an interface opened just for this call, so the object itself need not be open. If
    // the chosen match yields no serial, match has already passed ordinal and no later interface
    // takes its place.
    for (const std::string& path : WalkList(backend)) {
        std::unique_ptr<hid::HidInterface> found = OpenAndMatch(path, vendorId, productId);
        if (!found) continue;
        if (match++ != ordinal) continue;
        std::string text;
        if (!found->GetSerialNumber(text).ok()) continue;
        // At most 256 characters were ever read; one byte of the caller's
        // buffer stays for the terminator, so the text is always terminated.
        if (text.size() > 256) text.resize(256);
        if (serial != nullptr && size > 0) {
            std::memset(serial, 0, size);
            // A 10-character serial and a size of 8 copy 7 characters; the cleared last byte ends
            // the text.
            std::memcpy(serial, text.data(), std::min<size_t>(text.size(), size - 1));
        }
        result = Status::Ok();
    }
    return result;
}

Status CHIDDevice::FlushQueue() {
    if (!IsOpen()) return NotOpen();
    return handle->FlushQueue();
}

bool CHIDDevice::CanCancelReads() { return IsOpen() && handle->CanCancelReads(); }

void CHIDDevice::CancelReads() {
    // OrvelDevice calls this before joining its reader, while handle is still held; the base Close
    // releases the handle after the join.
    if (IsOpen()) handle->CancelReads();
}

void CHIDDevice::SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    // Read loads its time-out when it starts waiting, so a new value does not shorten a wait
    // already under way.
    readTimeout = readTimeoutMs;
    writeTimeout = writeTimeoutMs;
}

void CHIDDevice::GetTimeouts(uint32_t& readTimeoutMs, uint32_t& writeTimeoutMs) const {
    readTimeoutMs = readTimeout;
    writeTimeoutMs = writeTimeout;
}

uint16_t CHIDDevice::GetInputBufferCount() const {
    const uint16_t count = inputBufferCount;
    // The fallback is for callers of this getter; Read checks reportCount against the recorded
    // field itself.
    return count == 0 ? 32 : count;
}
