#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_device.h"
#include "device/receiver.h"
#include "device/receiver_choice.h"
#include "orvel_ids.h"
#include "platform/event.h"
#include "platform/list_cs.h"
#include "platform/mutex.h"
#include "uecp/byte_buffer.h"

// The Orvel receiver as the group-port connection sees it: a reader thread
// that turns input report 1 (RDS group) into 9-byte entries of the group
// queue and input report 2 (receiver status) into 5-byte entries of the
// status queue, and five feature-report commands.
//
// Ownership: the device owns its open interface and its reader thread (joined
// by Close and the destructor). The queues and the append event belong to the
// caller and must outlive every reader that appends to them.
//
// Threads: the server thread and the device-notification thread may both call
// Open, Close, OpenIfClosed, CloseIfPath, IsPresent, IsOpen and the feature
// commands; one plain lock (callLock, never taken twice on a path) makes
// those calls take turns, and OpenIfClosed/CloseIfPath test and act under one
// hold of it. The reader never takes that lock, so a Close that waits for
// the reader cannot deadlock.
class OrvelDevice : public CHIDDevice, public Receiver {
public:
    // Sees every group the reader reads, on the reader thread, before it is
    // queued (a record the full queue drops included): the 9-byte entry,
    // blocks A to D most significant byte first, then the error byte. It
    // must be quick and never wait, and must outlive every reader.
    class GroupTap {
    public:
        virtual ~GroupTap() = default;
        virtual void OnGroup(const uint8_t* entry) = 0;
    };

    static constexpr uint16_t kVendorId = kOrvelVendorId;
    static constexpr uint16_t kProductId = kOrvelProductId;
    // The reader's read time-out on interfaces whose reads cannot be
    // cancelled; the others wait with none.
    static constexpr uint32_t kReadTimeoutMs = 40;
    static constexpr uint32_t kWriteTimeoutMs = 500;
    static constexpr int kGroupEntryLength = 9;
    static constexpr int kStatusEntryLength = 5;

    explicit OrvelDevice(hid::HidBackend& backend, uint16_t vendorId = kVendorId,
                         uint16_t productId = kProductId);
    ~OrvelDevice() override;

    // Stores the queues (not owned) and sets the read and write time-outs.
    void AttachQueues(listCS<ByteBuffer>* groups, listCS<ByteBuffer>* status) override EXCLUDES(callLock);
    // An event the reader sets when an append finds its queue empty, so that
    // the consumer can wait on it instead of polling; woken, the consumer
    // takes everything waiting (a burst costs one signal). Not owned; kept
    // across Close; null for none. Set it before Open.
    void SetAppendEvent(Event* event) override;
    // Not owned; null for none. Set it before Open.
    void SetGroupTap(GroupTap* tap) { groupTap = tap; }

    // Which receiver Open takes (any by default); the next Open uses it.
    void SetChoice(const ReceiverChoice& chosen) EXCLUDES(callLock);
    // Every receiver present, probed without opening any.
    std::vector<hid::InterfaceIdentity> Receivers() EXCLUDES(callLock);
    // Whether the interface at path is a receiver the choice takes.
    bool IsChosen(const std::string& path) EXCLUDES(callLock);

    // Whether the chosen receiver (any, by default) is plugged in.
    bool IsPresent() override EXCLUDES(callLock);
    // Opens the interface at path, or the first matching one when path is
    // empty; with a receiver chosen, only that one (an interface at path
    // that is another receiver is left alone). Starts the reader when both queues are attached. False when
    // already open or nothing matching could be opened.
    bool Open(const std::string& path = std::string()) override EXCLUDES(callLock);
    // Stops and joins the reader (then detaches the queues) and closes.
    // Ok, NotOpen or BadHandle.
    platform::Status Close() EXCLUDES(callLock);
    void CloseReceiver() override { Close(); }
    void OpenIfClosed(const std::string& path) EXCLUDES(callLock);
    // Closes when open and the stored path names the same interface as path,
    // as the backend compares paths.
    void CloseIfPath(const std::string& path) override EXCLUDES(callLock);
    void ClearQueues() EXCLUDES(callLock);
    // Takes the call lock, unlike the base's IsOpen.
    bool IsOpen() override EXCLUDES(callLock);
    std::string OpenPath() override EXCLUDES(callLock);

    bool SetValueWord(uint16_t value) override;  // report 3
    uint16_t GetValueWord() override;            // report 3; 0 on any failure
    bool SetOnOffFlag(bool on) override;         // report 6
    uint32_t GetOptionWord() override;           // report 10; 0 on any failure
    bool SetModeByte(uint8_t value) override;    // report 12

    // Closes the device when its reader ended on an I/O error (the
    // interface went away) or on a fault of its own; true when it did.
    bool CloseIfReaderLost() override EXCLUDES(callLock);

    // True while a reader thread runs (it may have ended by itself after the
    // device went away; it is joined by the next Close).
    bool HasReader() EXCLUDES(callLock);

    // Records dropped because their queue was full, since construction. The
    // consumer compares it between passes to report each burst of losses.
    uint64_t DroppedRecords() const override { return droppedRecords.load(std::memory_order_relaxed); }

    // Hands back records the consumer has finished with: the reader fills
    // their nodes again instead of allocating, so a record costs no heap
    // call on either thread (and none freed on a thread other than the one
    // that allocated it). Takes all of done while fewer than
    // kMaxSpareRecords wait to be reused, else nothing; what is left in
    // done is the caller's to free. Any thread.
    void Recycle(std::list<ByteBuffer>& done) override;
    static constexpr size_t kMaxSpareRecords = 1024;

private:
    bool OpenLocked(const std::string& path) REQUIRES(callLock);
    platform::Status CloseLocked() REQUIRES(callLock);
    void ClearQueuesLocked() REQUIRES(callLock);
    static void ReaderMain(OrvelDevice* self, listCS<ByteBuffer>* groups,
                           listCS<ByteBuffer>* status);
    void ReadLoop(listCS<ByteBuffer>* groups, listCS<ByteBuffer>* status);
    // One exchange of the common feature scheme; buffer is featureReportLength
    // long with the ID in byte 0.
    bool NewFeatureReport(uint8_t id, size_t minLength, std::vector<uint8_t>& report)
        REQUIRES(callLock);
    bool SendFeature(uint8_t id, size_t minLength, uint8_t byte1, uint8_t byte2) EXCLUDES(callLock);
    bool ReceiveFeature(uint8_t id, size_t minLength, std::string& report) EXCLUDES(callLock);

    const uint16_t vendorId;
    const uint16_t productId;
    // Serialises the calls of the server thread and the notification
    // thread; the reader thread never takes it.
    Mutex callLock;

    ReceiverChoice choice GUARDED_BY(callLock);
    std::thread readerThread GUARDED_BY(callLock);
    std::atomic<bool> stopReader{false};
    std::atomic<bool> readerRunning{false};
    std::atomic<bool> readerLost{false};
    listCS<ByteBuffer>* groupQueue GUARDED_BY(callLock) = nullptr;
    listCS<ByteBuffer>* statusQueue GUARDED_BY(callLock) = nullptr;
    std::atomic<Event*> appendEvent{nullptr};
    std::atomic<GroupTap*> groupTap{nullptr};
    std::atomic<uint64_t> droppedRecords{0};
    // Finished records waiting to be filled again; under its own lock,
    // never held together with another.
    listCS<ByteBuffer> spare;
};
