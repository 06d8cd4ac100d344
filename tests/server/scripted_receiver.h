/*
 * Stands in for the HID layer, so that a test plays the hardware while the device code reads from
 * another thread. Reports travel from the Push methods through one queue to Read, and the fake's
 * state is guarded by one mutex with one condition variable for both directions. Each plug change
 * raises a generation number, and an interface works only while its own number is current.
 * Interfaces point back to the receiver, which must therefore outlive them.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid.h"

// A receiver the test drives report by report: the HID backend offers one
// interface while "plugged", hands input reports the test queues to the
// device's reader, answers feature reports 3 and 10 like the receiver and
// records every feature report written. Unplugging fails the open
// interface's reads, as a removed hidraw node does.
class ScriptedReceiver final : public hid::HidBackend {
public:
    // Report ID plus the nine bytes of a group record. Status reports are shorter, six bytes.
    static constexpr uint16_t kInputLength = 10;
    // Report ID, bytes 1 to 14 that carry the masked data, and the mask in byte 15. GetFeature
    // refuses a smaller buffer.
    static constexpr uint16_t kFeatureLength = 16;

    explicit ScriptedReceiver(std::string nodePath = "/dev/hidraw7") : path(std::move(nodePath)) {}

    // --- what the test does
    void SetPlugged(bool on) {
        std::lock_guard<std::mutex> l(m);
        plugged = on;
        ++generation;  // interfaces opened before a change stop working
        // Reports nobody has read are dropped, so an interface opened later never sees those from
        // before the change.
        inputs.clear();
        // Wakes a blocked Read, which then reports the device as gone, and a test in
        // WaitUntilAllAppended.
        changed.notify_all();
    }
    void SetOptionWord(uint32_t word) {
        std::lock_guard<std::mutex> l(m);
        option = word;
    }
    void SetReport3(uint16_t v) {
        std::lock_guard<std::mutex> l(m);
        report3 = v;
    }
    // The parameter is really a pointer, so the caller must supply nine readable bytes.
    void PushGroup(const uint8_t record[9]) {
        std::vector<uint8_t> r{1};
        r.insert(r.end(), record, record + 9);
        Push(std::move(r));
    }
    // Blocks go out high byte first: 0x1234 becomes 12 34.
    void PushGroup(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint8_t errors = 0) {
        const uint8_t rec[9] = {uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 8), uint8_t(b), uint8_t(c >> 8),
                                uint8_t(c),      uint8_t(d >> 8), uint8_t(d), errors};
        PushGroup(rec);
    }
    // The value is high byte first too: 875 ends the report as 03 6B.
    void PushStatus(uint8_t s0, uint8_t s1, uint16_t value) {
        Push({2, s0, s1, 0, uint8_t(value >> 8), uint8_t(value)});
    }
    // Also accepted while unplugged; such a report waits until the next SetPlugged clears it.
    void Push(std::vector<uint8_t> report) {
        std::lock_guard<std::mutex> l(m);
        inputs.push_back(std::move(report));
        changed.notify_all();
    }
    // Feature reports written so far, report ID in byte 0.
    std::vector<std::vector<uint8_t>> FeatureWrites() {
        std::lock_guard<std::mutex> l(m);
        return writes;
    }
    // Interfaces open now, 0 or 1, whereas Opens counts every successful open and so shows a
    // reconnect.
    int OpenInterfaces() {
        std::lock_guard<std::mutex> l(m);
        return openCount;
    }
    int Opens() {
        std::lock_guard<std::mutex> l(m);
        return totalOpens;
    }
    // Returns once the device's reader has taken every queued report and
    // appended it: the reader asks for the next report only after that.
    void WaitUntilAllAppended() {
        std::unique_lock<std::mutex> l(m);
        // There is no time limit: without a reader a queued report blocks the test for good.
        changed.wait(l, [&] { return inputs.empty(); });
        // An empty queue only means that the last report was taken, perhaps not yet processed. One
        // more Read call proves that it was. If the reader already waits in Read, that call comes
        // after its timeout.
        const uint64_t seen = readCalls;
        changed.wait(l, [&] { return readCalls > seen || !plugged; });
    }
    const std::string& Path() const { return path; }

    // --- hid::HidBackend
    std::vector<std::string> ListInterfaces() override {
        std::lock_guard<std::mutex> l(m);
        if (!plugged) return {};
        return {path};
    }
    // The two numeric arguments are ignored. A second open is refused until the first interface is
    // destroyed.
    std::unique_ptr<hid::HidInterface> OpenAndMatch(const std::string& p, uint16_t, uint16_t) override {
        std::lock_guard<std::mutex> l(m);
        if (!plugged || p != path || openCount > 0) return nullptr;
        ++openCount;
        ++totalOpens;
        return std::make_unique<Interface>(*this, generation);
    }

private:
    class Interface final : public hid::HidInterface {
    public:
        // The fake's yes or no as the interface reports it.
        static platform::Status Result(bool ok) {
            if (ok) return {};
            return platform::Status::Failure(platform::ErrorKind::kIoError, win32::kGenFailure,
                                             "refused");
        }
        Interface(ScriptedReceiver& r, int gen) : owner(r), generation(gen) {}
        ~Interface() override {
            std::lock_guard<std::mutex> l(owner.m);
            --owner.openCount;
        }
        platform::Status GetReportLengths(hid::ReportLengths& lengths) override {
            lengths.input = kInputLength;
            lengths.output = 0;
            lengths.feature = kFeatureLength;
            return {};
        }
        platform::Status Read(uint8_t* buffer, size_t length, uint32_t timeoutMs, size_t& bytesRead) override {
            std::unique_lock<std::mutex> l(owner.m);
            // Counted before waiting, since WaitUntilAllAppended takes the call itself as its
            // signal.
            ++owner.readCalls;
            owner.changed.notify_all();
            owner.changed.wait_for(l, std::chrono::milliseconds(timeoutMs),
                                   [&] { return Gone() || !owner.inputs.empty(); });
            // Tested before the queue: after a replug the queued reports belong to the new
            // interface, and the old one must not take them.
            if (Gone()) return hid::DeviceGone();
            if (owner.inputs.empty()) return hid::TimedOut();
            const std::vector<uint8_t> r = std::move(owner.inputs.front());
            owner.inputs.pop_front();
            owner.changed.notify_all();
            // A report longer than the buffer is cut and its rest lost.
            bytesRead = std::min(length, r.size());
            std::copy(r.begin(), r.begin() + static_cast<long>(bytesRead), buffer);
            return {};
        }
        platform::Status Write(const uint8_t*, size_t, uint32_t) override { return hid::DeviceGone(); }
        platform::Status GetFeature(uint8_t* buffer, size_t length) override {
            std::lock_guard<std::mutex> l(owner.m);
            if (Gone() || length < kFeatureLength) return Result(false);
            // Report 3 is low byte first, unlike the input reports: 875 is stored as 6B 03.
            if (buffer[0] == 3) {
                buffer[1] = uint8_t(owner.report3);
                buffer[2] = uint8_t(owner.report3 >> 8);
                return {};
            }
            if (buffer[0] == 10) {
                // The receiver masks bytes 1 to 14 with byte 15, which it
                // changes from read to read.
                const uint8_t mask = ++owner.maskSeed;
                // Zero XOR mask is the mask itself, so these bytes unmask to 0.
                for (size_t i = 1; i < 15; ++i) buffer[i] = mask;
                // Low byte first in bytes 11 to 14: option word 0x00010000 with the first mask,
                // 0x5B, reads 5B 5B 5A 5B.
                for (int i = 0; i < 4; ++i) buffer[11 + i] = uint8_t(owner.option >> (8 * i)) ^ mask;
                buffer[15] = mask;
                return {};
            }
            return Result(false);
        }
        platform::Status SetFeature(const uint8_t* buffer, size_t length) override {
            std::lock_guard<std::mutex> l(owner.m);
            if (Gone()) return Result(false);
            owner.writes.emplace_back(buffer, buffer + length);
            // A written value is read back by the next GetFeature, as SetReport3 would have set
            // it.
            if (buffer[0] == 3 && length >= 3) owner.report3 = uint16_t(buffer[1] | (buffer[2] << 8));
            return {};
        }
        platform::Status FlushQueue() override { return {}; }
        platform::Status GetSerialNumber(std::string&) override { return Result(false); }

    private:
        // Call with the owner's mutex held. The generation catches an unplug and replug between
        // two calls, when plugged is true again.
        bool Gone() const { return !owner.plugged || owner.generation != generation; }
        ScriptedReceiver& owner;
        const int generation;
    };

    const std::string path;
    std::mutex m;
    std::condition_variable changed;
    bool plugged = true;
    int generation = 0;
    std::deque<std::vector<uint8_t>> inputs;
    std::vector<std::vector<uint8_t>> writes;
    uint32_t option = 0;
    uint16_t report3 = 0;
    uint8_t maskSeed = 0x5A;
    int openCount = 0;
    int totalOpens = 0;
    uint64_t readCalls = 0;
};
