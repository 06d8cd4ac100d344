#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event_sink.h"

// An event sink that keeps what was asked of it: every open, write (with the
// source it was written under) and close. It can be told to refuse opens or
// writes with a given code. Thread-safe, so threaded tests can report.
class RecordingEventSink final : public platform::EventSink {
public:
    struct Written {
        std::string source;
        platform::EventEntry entry;
    };

    platform::EventSourceHandle Open(const std::string& serverName, const std::string& sourceName,
                                     uint32_t* error) override {
        std::lock_guard guard(lock);
        opens.push_back(sourceName);
        if (failOpen != 0) {
            if (error != nullptr) *error = failOpen;
            return platform::kNoEventSource;
        }
        (void)serverName;
        platform::EventSourceHandle h = next++;
        open[h] = sourceName;
        if (error != nullptr) *error = 0;
        return h;
    }

    bool Write(platform::EventSourceHandle handle, const platform::EventEntry& entry,
               uint32_t* error) override {
        std::lock_guard guard(lock);
        auto it = open.find(handle);
        if (it == open.end()) {
            if (error != nullptr) *error = 6;  // invalid handle
            return false;
        }
        if (failWrite != 0) {
            if (error != nullptr) *error = failWrite;
            return false;
        }
        written.push_back({it->second, entry});
        if (error != nullptr) *error = 0;
        return true;
    }

    bool Close(platform::EventSourceHandle handle) override {
        std::lock_guard guard(lock);
        ++closes;
        return open.erase(handle) == 1;
    }

    void SetConsoleEcho(bool on) override {
        std::lock_guard guard(lock);
        consoleEcho = on;
    }

    // Snapshots, safe to take while other threads report.
    std::vector<Written> Entries() {
        std::lock_guard guard(lock);
        return written;
    }
    std::vector<uint32_t> EventIds() {
        std::lock_guard guard(lock);
        std::vector<uint32_t> ids;
        for (const auto& w : written) ids.push_back(w.entry.eventId);
        return ids;
    }
    size_t OpenSources() {
        std::lock_guard guard(lock);
        return open.size();
    }
    bool ConsoleEcho() {
        std::lock_guard guard(lock);
        return consoleEcho;
    }
    void FailOpen(uint32_t code) {
        std::lock_guard guard(lock);
        failOpen = code;
    }
    void FailWrite(uint32_t code) {
        std::lock_guard guard(lock);
        failWrite = code;
    }
    void Clear() {
        std::lock_guard guard(lock);
        written.clear();
        opens.clear();
        closes = 0;
    }

    std::vector<std::string> opens;
    int closes = 0;

private:
    std::mutex lock;
    std::map<platform::EventSourceHandle, std::string> open;
    std::vector<Written> written;
    platform::EventSourceHandle next = 1;
    uint32_t failOpen = 0;
    uint32_t failWrite = 0;
    bool consoleEcho = false;
};
