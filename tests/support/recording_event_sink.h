/*
 * Stands in for a real event sink by handing out handles and remembering in memory what was done
 * with them. Open maps a fresh handle to its source name, Write looks that name up and stores it
 * beside the entry, and Close drops the mapping. The methods share this state under one mutex, and
 * the getters return copies.
 */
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

    platform::Status Open(const std::string& serverName, const std::string& sourceName,
                          platform::EventSourceHandle& handle) override {
        std::lock_guard guard(lock);
        // Recorded before the failure check, so a refused open still shows up in opens while the
        // caller gets kNoEventSource.
        opens.push_back(sourceName);
        handle = platform::kNoEventSource;
        if (failOpen != 0) return platform::Status::FromReportedCode(failOpen, "refused open");
        (void)serverName;
        // Handles count up from 1 and are not reused after Close, so a stale handle stays unknown
        // to Write.
        handle = next++;
        open[handle] = sourceName;
        return platform::Status::Ok();
    }

    platform::Status Write(platform::EventSourceHandle handle,
                           const platform::EventEntry& entry) override {
        std::lock_guard guard(lock);
        auto it = open.find(handle);
        // An unknown handle is reported before failWrite is looked at, and neither case adds to
        // written.
        if (it == open.end()) return platform::EventSourceNotOpen();
        if (failWrite != 0) return platform::Status::FromReportedCode(failWrite, "refused write");
        written.push_back({it->second, entry});
        return platform::Status::Ok();
    }

    platform::Status Close(platform::EventSourceHandle handle) override {
        std::lock_guard guard(lock);
        // Counts the attempt even when the handle is not open.
        ++closes;
        return open.erase(handle) == 1 ? platform::Status::Ok() : platform::EventSourceNotOpen();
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
    // Forgets the records only: open handles, the next handle number, the set failure codes and
    // the echo flag stay.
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
