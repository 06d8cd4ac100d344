#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "device/receiver.h"

// A receiver without a HID backend: the test appends records straight to
// the queues the server attached (as the reader would, signalling the
// event), sets the option word and the drop count, and reads back the
// feature writes that reached it.
class FakeReceiver final : public Receiver {
public:
    // --- what the test does
    void SetPresent(bool on) {
        std::lock_guard<std::mutex> l(m);
        present = on;
    }
    void SetOptionWord(uint32_t word) {
        std::lock_guard<std::mutex> l(m);
        option = word;
    }
    void AddDropped(uint64_t n) { dropped += n; }
    // False when no reader would run (closed, or no queues attached).
    bool PushGroup(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint8_t errors = 0) {
        const char rec[9] = {char(a >> 8), char(a), char(b >> 8), char(b), char(c >> 8), char(c),
                             char(d >> 8), char(d), char(errors)};
        return Push(true, rec, 9);
    }
    bool PushStatus(uint8_t s0, uint8_t s1, uint16_t value) {
        const char rec[5] = {char(s0), char(s1), 0, char(value >> 8), char(value)};
        return Push(false, rec, 5);
    }
    // Records waiting in the attached group queue (0 with none attached).
    size_t QueuedGroups() {
        std::lock_guard<std::mutex> l(m);
        if (groups == nullptr) return 0;
        std::lock_guard<listCS<ByteBuffer>> hold(*groups);
        return groups->size();
    }
    // Feature writes carried out, as "3:<word>", "12:<byte>", "6:<flag>".
    std::vector<std::string> Writes() {
        std::lock_guard<std::mutex> l(m);
        return writes;
    }
    int Opens() {
        std::lock_guard<std::mutex> l(m);
        return opens;
    }
    int Closes() {
        std::lock_guard<std::mutex> l(m);
        return closes;
    }

    // --- Receiver
    void AttachQueues(listCS<ByteBuffer>* g, listCS<ByteBuffer>* s) override {
        std::lock_guard<std::mutex> l(m);
        groups = g;
        statuses = s;
    }
    void SetAppendEvent(Event* e) override {
        std::lock_guard<std::mutex> l(m);
        event = e;
    }
    bool IsPresent() override {
        std::lock_guard<std::mutex> l(m);
        return present;
    }
    bool Open(const std::string&) override {
        std::lock_guard<std::mutex> l(m);
        if (open || !present) return false;
        open = true;
        ++opens;
        return true;
    }
    void CloseReceiver() override {
        std::lock_guard<std::mutex> l(m);
        if (!open) return;
        open = false;
        ++closes;
        groups = statuses = nullptr;
    }
    void CloseIfPath(const std::string& path) override {
        if (path == kPath) CloseReceiver();
    }
    bool CloseIfReaderLost() override { return false; }
    bool IsOpen() override {
        std::lock_guard<std::mutex> l(m);
        return open;
    }
    std::string OpenPath() override { return IsOpen() ? kPath : std::string(); }
    bool SetValueWord(uint16_t v) override { return Write("3:" + std::to_string(v)); }
    uint16_t GetValueWord() override { return 0; }
    bool SetOnOffFlag(bool on) override { return Write(std::string("6:") + (on ? "1" : "0")); }
    uint32_t GetOptionWord() override {
        std::lock_guard<std::mutex> l(m);
        return open ? option : 0;
    }
    bool SetModeByte(uint8_t v) override { return Write("12:" + std::to_string(v)); }
    uint64_t DroppedRecords() const override { return dropped.load(); }
    void Recycle(std::list<ByteBuffer>&) override {}

    static constexpr const char* kPath = "/dev/hidraw-fake";

private:
    bool Push(bool group, const char* bytes, int n) {
        std::lock_guard<std::mutex> l(m);
        listCS<ByteBuffer>* queue = group ? groups : statuses;
        if (!open || queue == nullptr) return false;
        bool first;
        {
            std::lock_guard<listCS<ByteBuffer>> hold(*queue);
            // As the reader does: a full queue drops the record and counts it.
            if (queue->size() >= kMaxQueuedRecords) {
                ++dropped;
                return true;
            }
            first = queue->empty();
            queue->emplace_back();
            queue->back().Assign(bytes, n);
        }
        if (first && event != nullptr) event->Set();
        return true;
    }
    bool Write(std::string what) {
        std::lock_guard<std::mutex> l(m);
        if (!open) return false;
        writes.push_back(std::move(what));
        return true;
    }

    std::mutex m;
    bool present = true;
    bool open = false;
    int opens = 0;
    int closes = 0;
    uint32_t option = 0;
    std::atomic<uint64_t> dropped{0};
    listCS<ByteBuffer>* groups = nullptr;
    listCS<ByteBuffer>* statuses = nullptr;
    Event* event = nullptr;
    std::vector<std::string> writes;
};
