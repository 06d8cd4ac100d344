/*
 * Stands in for the HID platform layer with devices kept in memory. The test side adds devices,
 * feeds reports and removes devices, while the code under test lists, probes and opens them and
 * then talks through the returned interface. Both sides meet in the shared Device records, guarded
 * by one mutex, and a single condition variable wakes blocked reads and waiting tests. An
 * interface keeps its Device alive but refers back to the fake, so the fake must outlive the
 * interfaces it hands out.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid.h"

// A HID backend the test scripts: interfaces with chosen identifiers and
// report lengths, input reports queued by the test, feature answers, unplug.
// It records every open, read, and feature exchange so tests can check what
// was asked of the platform. Thread-safe: a reader thread may block in Read
// while the test feeds it.
class FakeHid final : public hid::HidBackend {
public:
    // The state of one interface, shared between the device list and an open handle. Once another
    // thread uses the fake, change it through With, which holds the lock.
    struct Device {
        std::string path;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        hid::ReportLengths lengths;
        // OpenAndMatch then returns null and does not record the attempt.
        bool heldElsewhere = false;  // another process holds it
        bool lengthsFail = false;
        // Feature calls then fail but are still logged.
        bool refuseFeatures = false;
        bool removed = false;
        // Set by a successful open and cleared when the handle is destroyed, not by Remove; it is
        // what makes an open exclusive.
        bool open = false;
        std::string serial;    // what Probe reports, once probes are answered
        std::string location;
        std::deque<std::vector<uint8_t>> input;
        // An answer is copied over the caller's buffer from byte 0, so it has to begin with the
        // report ID itself.
        std::map<uint8_t, std::vector<uint8_t>> featureAnswers;  // by report ID
    };

    struct FeatureCall {
        bool set = false;
        std::vector<uint8_t> bytes;  // as sent, or as asked (ID in byte 0)
    };

    // Adds an interface at the end of the enumeration order.
    Device& Add(const std::string& path, uint16_t vendorId, uint16_t productId,
                hid::ReportLengths lengths = {10, 0, 16}) {
        std::lock_guard<std::mutex> hold(mutex);
        auto d = std::make_shared<Device>();
        d->path = path;
        d->vendorId = vendorId;
        d->productId = productId;
        d->lengths = lengths;
        devices.push_back(d);
        // The reference stays good when more devices are added, because the list holds pointers
        // and entries are not erased, even by Remove.
        return *d;
    }

    // The path must have been added before; the lookup result is used without a null check. The
    // notification wakes a Read blocked on this device.
    void Feed(const std::string& path, std::vector<uint8_t> report) {
        std::lock_guard<std::mutex> hold(mutex);
        Find(path)->input.push_back(std::move(report));
        changed.notify_all();
    }

    // The interface disappears: pending and later reads fail, it is no longer
    // listed.
    void Remove(const std::string& path) {
        std::lock_guard<std::mutex> hold(mutex);
        Find(path)->removed = true;
        changed.notify_all();
    }

    // Runs the callback with the mutex held, so it must not call back into the fake, which would
    // lock the same mutex again. It wakes nobody: use Feed or Remove for a change that a blocked
    // Read has to notice.
    template <typename F>
    void With(const std::string& path, F&& change) {
        std::lock_guard<std::mutex> hold(mutex);
        change(*Find(path));
    }

    std::vector<FeatureCall> FeatureCalls() {
        std::lock_guard<std::mutex> hold(mutex);
        return features;
    }
    // Includes opens that then failed on the identifiers, so a test can see which paths were
    // tried.
    std::vector<std::string> Opened() {
        std::lock_guard<std::mutex> hold(mutex);
        return opened;
    }
    size_t Reads() {
        std::lock_guard<std::mutex> hold(mutex);
        return reads;
    }
    uint32_t LastReadTimeout() {
        std::lock_guard<std::mutex> hold(mutex);
        return lastTimeout;
    }
    // Waits until Read has been called at least n times in all.
    bool WaitForReads(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> hold(mutex);
        // Read counts itself on entry and gives up the mutex only when it waits or returns. So
        // when this returns true, the nth call is already waiting or done, not still about to
        // start.
        return changed.wait_for(hold, limit, [&] { return reads >= n; });
    }
    bool IsOpen(const std::string& path) {
        std::lock_guard<std::mutex> hold(mutex);
        return Find(path)->open;
    }
    bool InputEmpty(const std::string& path) {
        std::lock_guard<std::mutex> hold(mutex);
        return Find(path)->input.empty();
    }

    std::vector<std::string> ListInterfaces() override {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<std::string> paths;
        for (auto& d : devices) {
            if (!d->removed) paths.push_back(d->path);
        }
        return paths;
    }

    // Probe answers (without opening anything) once a test asks for it;
    // until then the backend cannot tell, as one without a probe.
    void AnswerProbes() {
        std::lock_guard<std::mutex> hold(mutex);
        answerProbes = true;
    }

    bool Probe(const std::string& path, uint16_t vendorId, uint16_t productId,
               hid::InterfaceIdentity& identity) override {
        std::lock_guard<std::mutex> hold(mutex);
        auto d = FindShared(path);
        // Neither an open handle nor heldElsewhere stops a probe, and nothing is recorded.
        if (!answerProbes || !d || d->removed || d->vendorId != vendorId || d->productId != productId)
            return false;
        identity = {d->path, d->serial, d->location};
        return true;
    }

    std::unique_ptr<hid::HidInterface> OpenAndMatch(const std::string& path, uint16_t vendorId,
                                                    uint16_t productId) override {
        std::lock_guard<std::mutex> hold(mutex);
        auto d = FindShared(path);
        // The order matters: a device that is missing, removed or held is refused before the
        // attempt is recorded, while one with the wrong identifiers counts as opened and is then
        // let go.
        if (!d || d->removed || d->heldElsewhere || d->open) return nullptr;
        opened.push_back(path);
        if (d->vendorId != vendorId || d->productId != productId) return nullptr;
        d->open = true;
        return std::make_unique<Interface>(*this, d);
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
        Interface(FakeHid& owner, std::shared_ptr<Device> device)
            : owner(owner), device(std::move(device)) {}
        ~Interface() override {
            std::lock_guard<std::mutex> hold(owner.mutex);
            device->open = false;
        }
        platform::Status GetReportLengths(hid::ReportLengths& lengths) override {
            std::lock_guard<std::mutex> hold(owner.mutex);
            if (device->lengthsFail) return Result(false);
            lengths = device->lengths;
            return {};
        }
        platform::Status Read(uint8_t* buffer, size_t length, uint32_t timeoutMs,
                           size_t& got) override {
            // Waits until a report is queued or the device is removed. On a timeout or a removal,
            // got and the buffer stay untouched.
            std::unique_lock<std::mutex> hold(owner.mutex);
            ++owner.reads;
            owner.lastTimeout = timeoutMs;
            owner.changed.notify_all();
            const auto ready = [&] { return device->removed || !device->input.empty(); };
            // The largest value means no time limit; such a read ends only with a report or with
            // Remove.
            if (timeoutMs == 0xFFFFFFFFu) {
                owner.changed.wait(hold, ready);
            } else if (!owner.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), ready)) {
                return hid::TimedOut();
            }
            // Checked before the queue, so reports still waiting at the removal are not delivered.
            if (device->removed) return hid::DeviceGone();
            std::vector<uint8_t> report = std::move(device->input.front());
            device->input.pop_front();
            // A report is taken off the queue whole: reading one of 10 bytes into a buffer of 4
            // gives got = 4, and the other 6 are lost.
            got = std::min(length, report.size());
            if (got > 0) std::memcpy(buffer, report.data(), got);
            return {};
        }
        platform::Status Write(const uint8_t*, size_t, uint32_t) override {
            std::lock_guard<std::mutex> hold(owner.mutex);
            if (device->removed) return hid::DeviceGone();
            return {};
        }
        platform::Status GetFeature(uint8_t* buffer, size_t length) override {
            std::lock_guard<std::mutex> hold(owner.mutex);
            // Logged before any refusal, so that tests see failed requests too. The buffer must
            // hold at least the ID byte, which selects the answer below.
            owner.features.push_back({false, std::vector<uint8_t>(buffer, buffer + length)});
            if (device->removed || device->refuseFeatures) return Result(false);
            auto it = device->featureAnswers.find(buffer[0]);
            if (it == device->featureAnswers.end()) return Result(false);
            // An answer shorter than the buffer leaves the remaining bytes as the caller set them.
            std::memcpy(buffer, it->second.data(), std::min(length, it->second.size()));
            return {};
        }
        platform::Status SetFeature(const uint8_t* buffer, size_t length) override {
            std::lock_guard<std::mutex> hold(owner.mutex);
            owner.features.push_back({true, std::vector<uint8_t>(buffer, buffer + length)});
            return Result(!device->removed && !device->refuseFeatures);
        }
        platform::Status FlushQueue() override {
            std::lock_guard<std::mutex> hold(owner.mutex);
            device->input.clear();
            return Result(!device->removed);
        }
        platform::Status GetSerialNumber(std::string& serial) override {
            // Built from the path, and so not the serial field that Probe reports.
            serial = "FAKE-" + device->path;
            return {};
        }

    private:
        FakeHid& owner;
        std::shared_ptr<Device> device;
    };

    Device* Find(const std::string& path) { return FindShared(path).get(); }
    std::shared_ptr<Device> FindShared(const std::string& path) {
        // The first match wins, so a second device added under the same path cannot be reached by
        // name.
        for (auto& d : devices) {
            if (d->path == path) return d;
        }
        return nullptr;
    }

    std::mutex mutex;
    // Blocked reads and WaitForReads share this, each with its own condition, which is why
    // notify_all is used: waking just one waiter could pick the wrong one.
    std::condition_variable changed;
    std::vector<std::shared_ptr<Device>> devices;
    std::vector<FeatureCall> features;
    std::vector<std::string> opened;
    size_t reads = 0;
    bool answerProbes = false;
    uint32_t lastTimeout = 0;
};
