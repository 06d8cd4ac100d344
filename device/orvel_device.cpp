#include "device/orvel_device.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "platform/win32_error.h"

namespace {
constexpr uint8_t kGroupReport = 1;
constexpr uint8_t kStatusReport = 2;
constexpr uint8_t kValueReport = 3;
constexpr uint8_t kFlagReport = 6;
constexpr uint8_t kOptionReport = 10;
constexpr uint8_t kModeReport = 12;

// Shortest feature report length each command can work with.
constexpr size_t kOptionReportMin = 16;
constexpr size_t kValueReportMin = 3;
constexpr size_t kFlagAndModeReportMin = 2;

using Guard = MutexLock;

enum class Appended { First, More, Dropped };

// First when the queue was empty: the consumer takes everything waiting in
// one step, so only the first record after that needs to wake it. The record
// is written into the first node of reserve (the reader's own, refilled from
// the nodes the consumer recycled) outside the queue's lock; appending moves
// the node. A dropped record leaves its node in reserve.
Appended Append(listCS<ByteBuffer>* queue, std::list<ByteBuffer>& reserve, listCS<ByteBuffer>& spare,
                const uint8_t* bytes, int n) {
    if (reserve.empty()) {
        std::lock_guard<listCS<ByteBuffer>> hold(spare);
        reserve.splice(reserve.end(), spare);
    }
    if (reserve.empty()) reserve.emplace_back();
    ByteBuffer& record = reserve.front();
    // The same size keeps the block; the copy then covers every byte.
    record.SetSize(n);
    record.Assign(reinterpret_cast<const char*>(bytes), n);
    std::lock_guard<listCS<ByteBuffer>> hold(*queue);
    if (queue->size() >= OrvelDevice::kMaxQueuedRecords) return Appended::Dropped;
    const bool first = queue->empty();
    queue->splice(queue->end(), reserve, reserve.begin());
    return first ? Appended::First : Appended::More;
}
}  // namespace

OrvelDevice::OrvelDevice(hid::HidBackend& backend, uint16_t vendorId, uint16_t productId)
    : CHIDDevice(backend), vendorId(vendorId), productId(productId) {}

OrvelDevice::~OrvelDevice() { Close(); }

void OrvelDevice::AttachQueues(listCS<ByteBuffer>* groups, listCS<ByteBuffer>* status) {
    Guard hold(callLock);
    groupQueue = groups;
    statusQueue = status;
    SetTimeouts(kReadTimeoutMs, kWriteTimeoutMs);
}

void OrvelDevice::SetAppendEvent(Event* event) { appendEvent = event; }

void OrvelDevice::SetChoice(const ReceiverChoice& chosen) {
    Guard hold(callLock);
    choice = chosen;
}

std::vector<hid::InterfaceIdentity> OrvelDevice::Receivers() {
    Guard hold(callLock);
    return FindReceivers(backend, vendorId, productId);
}

bool OrvelDevice::IsChosen(const std::string& path) {
    Guard hold(callLock);
    hid::InterfaceIdentity identity;
    return backend.Probe(path, vendorId, productId, identity) && ChoiceMatches(choice, identity, backend);
}

bool OrvelDevice::IsPresent() {
    Guard hold(callLock);
    // Receivers are looked for by probing: opening one, even for a moment,
    // could refuse another instance its own receiver.
    const std::vector<hid::InterfaceIdentity> found = FindReceivers(backend, vendorId, productId);
    if (!choice.IsAny()) return !ChosenPaths(choice, found, backend).empty();
    // Probed where the backend can; only one that cannot is asked by opening.
    return !found.empty() || CountDevices(vendorId, productId) >= 1;
}

bool OrvelDevice::IsOpen() {
    Guard hold(callLock);
    return CHIDDevice::IsOpen();
}

std::string OrvelDevice::OpenPath() {
    Guard hold(callLock);
    return CHIDDevice::IsOpen() ? devicePath : std::string();
}

bool OrvelDevice::HasReader() {
    Guard hold(callLock);
    return readerThread.joinable();
}

bool OrvelDevice::Open(const std::string& path) {
    Guard hold(callLock);
    return OpenLocked(path);
}

bool OrvelDevice::OpenLocked(const std::string& path) {
    platform::Status result =
        platform::Status::Failure(platform::ErrorKind::kNotFound, win32::kDeviceNotConnected);
    if (choice.IsAny()) {
        result = path.empty() ? OpenByOrdinal(0, vendorId, productId, 0)
                              : OpenByPath(path, vendorId, productId, 0);
    } else {
        // Only the chosen receiver is opened; the others are probed without
        // being opened, so that another instance can hold its own.
        for (const std::string& candidate :
             ChosenPaths(choice, FindReceivers(backend, vendorId, productId), backend)) {
            if (!path.empty() && !backend.SamePath(candidate, path)) continue;
            result = OpenByPath(candidate, vendorId, productId, 0);
            if (result.ok()) break;
        }
    }
    if (!result.ok()) return false;
    if (groupQueue != nullptr && statusQueue != nullptr && !readerThread.joinable()) {
        // A reader that Close can wake needs no time-out: it sleeps until a
        // report comes or Close cancels its read.
        SetTimeouts(CanCancelReads() ? kInfinite : kReadTimeoutMs, kWriteTimeoutMs);
        ClearQueuesLocked();
        stopReader = false;
        readerLost = false;
        try {
            readerThread = std::thread(ReaderMain, this, groupQueue, statusQueue);
        } catch (const std::system_error&) {
            // No reader: the device stays open for commands, no reports flow,
            // and Close leaves the queues attached.
        }
    }
    return true;
}

platform::Status OrvelDevice::Close() {
    Guard hold(callLock);
    return CloseLocked();
}

platform::Status OrvelDevice::CloseLocked() {
    if (readerThread.joinable()) {
        // The reader takes only the queues' own locks, never callLock, and
        // notices the flag at once when its read is cancelled, else within
        // one read time-out.
        stopReader = true;
        CancelReads();
        readerThread.join();
        groupQueue = nullptr;
        statusQueue = nullptr;
    }
    return CHIDDevice::Close();
}

void OrvelDevice::OpenIfClosed(const std::string& path) {
    Guard hold(callLock);
    if (!CHIDDevice::IsOpen()) OpenLocked(path);
}

void OrvelDevice::CloseIfPath(const std::string& path) {
    Guard hold(callLock);
    if (CHIDDevice::IsOpen() && backend.SamePath(devicePath, path)) CloseLocked();
}

void OrvelDevice::ClearQueues() {
    Guard hold(callLock);
    ClearQueuesLocked();
}

// Only the queues' own locks are taken inside callLock, never the other way
// round: the reader appends holding a queue lock alone.
void OrvelDevice::ClearQueuesLocked() {
    for (listCS<ByteBuffer>* queue : {groupQueue, statusQueue}) {
        if (queue == nullptr) continue;
        queue->Lock();
        queue->clear();
        queue->Unlock();
    }
}

bool OrvelDevice::CloseIfReaderLost() {
    Guard hold(callLock);
    if (!readerLost || !CHIDDevice::IsOpen()) return false;
    CloseLocked();
    return true;
}

void OrvelDevice::ReaderMain(OrvelDevice* self, listCS<ByteBuffer>* groups,
                             listCS<ByteBuffer>* status) {
    // An exception leaving the thread would end the process; a reader that
    // failed is treated like one whose device went away.
    try {
        self->ReadLoop(groups, status);
    } catch (...) {
        self->readerLost = true;
    }
}

// Open starts this thread with both queues attached; Close detaches them only
// after joining it, so they stay valid for the whole loop.
void OrvelDevice::ReadLoop(listCS<ByteBuffer>* groups, listCS<ByteBuffer>* status) {
    const uint32_t length = GetInputReportLength();
    // A device that declares no input report has nothing to read; every read
    // would succeed at once with nothing, and the loop would spin.
    if (length == 0) return;
    // The payload bytes are read from fixed offsets whatever the report
    // length, so the buffer is never shorter than the longest payload plus
    // its ID; bytes the device did not send read as 0.
    const size_t bufferLength = std::max<size_t>(length, 1 + kGroupEntryLength);
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(bufferLength);
    } catch (const std::bad_alloc&) {
        return;
    }

    std::list<ByteBuffer> reserve;
    platform::Status last;
    while (!stopReader && !last.Is(platform::ErrorKind::kIoError)) {
        std::fill(buffer.begin(), buffer.end(), 0);
        uint32_t got = 0;
        last = Read(buffer.data(), static_cast<uint32_t>(buffer.size()), 1, got);
        if (!last.ok()) continue;
        Appended appended;
        switch (buffer[0]) {
            case kGroupReport:
                if (GroupTap* tap = groupTap.load(std::memory_order_relaxed)) tap->OnGroup(&buffer[1]);
                appended = Append(groups, reserve, spare, &buffer[1], kGroupEntryLength);
                break;
            case kStatusReport: appended = Append(status, reserve, spare, &buffer[1], kStatusEntryLength); break;
            default: continue;
        }
        if (appended == Appended::Dropped) droppedRecords.fetch_add(1, std::memory_order_relaxed);
        if (appended != Appended::First) continue;
        if (Event* event = appendEvent.load()) event->Set();
    }
    if (last.Is(platform::ErrorKind::kIoError) && !stopReader) readerLost = true;
}

void OrvelDevice::Recycle(std::list<ByteBuffer>& done) {
    std::lock_guard<listCS<ByteBuffer>> hold(spare);
    if (spare.size() < kMaxSpareRecords) spare.splice(spare.end(), done);
}

// A zeroed feature report of the device's length with its ID in byte 0, or
// false when the device is closed or its reports are too short for the
// command. The caller holds callLock.
bool OrvelDevice::NewFeatureReport(uint8_t id, size_t minLength, std::vector<uint8_t>& report) {
    const size_t length = GetFeatureReportLength();
    if (!CHIDDevice::IsOpen() || length < minLength) return false;
    try {
        report.assign(length, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    report[0] = id;
    return true;
}

bool OrvelDevice::SendFeature(uint8_t id, size_t minLength, uint8_t byte1, uint8_t byte2) {
    Guard hold(callLock);
    std::vector<uint8_t> report;
    if (!NewFeatureReport(id, minLength, report)) return false;
    report[1] = byte1;
    if (report.size() > 2) report[2] = byte2;
    return SetFeature(report.data(), static_cast<uint32_t>(report.size())).ok();
}

bool OrvelDevice::ReceiveFeature(uint8_t id, size_t minLength, std::string& out) {
    Guard hold(callLock);
    std::vector<uint8_t> report;
    if (!NewFeatureReport(id, minLength, report)) return false;
    if (!GetFeature(report.data(), static_cast<uint32_t>(report.size())).ok()) return false;
    out.assign(report.begin(), report.end());
    return true;
}

bool OrvelDevice::SetValueWord(uint16_t value) {
    return SendFeature(kValueReport, kValueReportMin, static_cast<uint8_t>(value & 0xFF),
                       static_cast<uint8_t>(value >> 8));
}

uint16_t OrvelDevice::GetValueWord() {
    std::string report;
    if (!ReceiveFeature(kValueReport, kValueReportMin, report)) return 0;
    return static_cast<uint16_t>(static_cast<uint8_t>(report[1]) +
                                 256 * static_cast<uint8_t>(report[2]));
}

bool OrvelDevice::SetOnOffFlag(bool on) {
    return SendFeature(kFlagReport, kFlagAndModeReportMin, on ? 2 : 0, 0);
}

bool OrvelDevice::SetModeByte(uint8_t value) {
    return SendFeature(kModeReport, kFlagAndModeReportMin, value, 0);
}

uint32_t OrvelDevice::GetOptionWord() {
    std::string report;
    if (!ReceiveFeature(kOptionReport, kOptionReportMin, report)) return 0;
    // Byte 15 masks bytes 1 to 14; unmasking walks the whole report with the
    // current byte 15, which turns 0 at i = 15, so later bytes stay as read.
    for (size_t i = 1; i < report.size(); ++i)
        report[i] = static_cast<char>(report[i] ^ report[15]);
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(report[i])); };
    return b(11) | b(12) << 8 | b(13) << 16 | b(14) << 24;
}
