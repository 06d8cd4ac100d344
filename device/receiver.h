#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "platform/event.h"
#include "platform/list_cs.h"
#include "uecp/byte_buffer.h"

// What the group port needs from an RDS receiver: open and close it, a
// reader that fills two record queues and signals an event, and the five
// feature commands. OrvelDevice is the real one; the server's tests hand
// in a fake, so that they run without a HID backend.
//
// Any method may be called from the server thread and the notification
// thread; an implementation makes them take turns.
class Receiver {
public:
    virtual ~Receiver() = default;

    // Each queue holds at most this many records (about 1.5 hours of a real
    // station's groups): a consumer that stops taking them costs bounded
    // memory, and what does not fit is dropped and counted.
    static constexpr size_t kMaxQueuedRecords = 65536;

    // Where the reader puts group and status records (not owned).
    virtual void AttachQueues(listCS<ByteBuffer>* groups, listCS<ByteBuffer>* status) = 0;
    // Set by the reader when an append finds its queue empty; set before Open.
    virtual void SetAppendEvent(Event* event) = 0;

    virtual bool IsPresent() = 0;
    // The interface at path, or the first matching one for "".
    virtual bool Open(const std::string& path = std::string()) = 0;
    virtual void CloseReceiver() = 0;
    virtual void CloseIfPath(const std::string& path) = 0;
    // Closes a receiver whose reader ended on an I/O error; true when it did.
    virtual bool CloseIfReaderLost() = 0;
    virtual bool IsOpen() = 0;
    // The open interface's path, "" when closed.
    virtual std::string OpenPath() = 0;

    // The receiver's settings, each a feature report: the 16-bit value the
    // clients write and read back (report 3), an on/off flag (report 6) and
    // a mode byte (report 12); the option word is read from report 10.
    virtual bool SetValueWord(uint16_t value) = 0;
    virtual uint16_t GetValueWord() = 0;  // 0 on any failure
    virtual bool SetOnOffFlag(bool on) = 0;
    virtual uint32_t GetOptionWord() = 0;  // 0 on any failure
    virtual bool SetModeByte(uint8_t value) = 0;

    // Records the reader dropped on a full queue, since construction.
    virtual uint64_t DroppedRecords() const = 0;
    // Hands back finished records for reuse; what is left in done is the
    // caller's to free.
    virtual void Recycle(std::list<ByteBuffer>& done) = 0;
};
