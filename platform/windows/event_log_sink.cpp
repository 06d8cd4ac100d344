/*
 * Passes log entries to the Windows event log through a replaceable set of API calls, and can echo
 * them to standard error. Opening registers a source and files its system handle under a number,
 * which writing and closing look up. One lock guards that table, the counter and the echo flag; it
 * is held for the lookup or change, not during the API calls.
 */
#include "platform/windows/event_log_sink.h"

#include <cstdio>
#include <vector>

#include "platform/win32_error.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_status.h"

namespace platform::windows {
namespace {

class SystemApi final : public EventLogApi {
public:
    HANDLE Register(const wchar_t* serverName, const wchar_t* sourceName) override {
        return RegisterEventSourceW(serverName, sourceName);
    }
    bool Report(HANDLE source, WORD type, WORD category, DWORD eventId, WORD stringCount,
                DWORD rawDataSize, const wchar_t** strings, void* rawData) override {
        return ReportEventW(source, type, category, eventId, nullptr, stringCount, rawDataSize,
                            strings, rawData) != FALSE;
    }
    bool Deregister(HANDLE source) override { return DeregisterEventSource(source) != FALSE; }
};

}  // namespace

EventLogApi& SystemEventLogApi() {
    static SystemApi api;
    return api;
}

// Ends the registrations that were not closed. It takes no lock, so no other thread may still be
// using the sink.
EventLogSink::~EventLogSink() {
    for (auto& [id, source] : sources) api.Deregister(source);
}

Status EventLogSink::Open(const std::string& serverName, const std::string& sourceName,
                          EventSourceHandle& handle) {
    handle = kNoEventSource;
    const std::wstring server = Widen(serverName);
    const std::wstring source = Widen(sourceName);
    // A null server name means the local computer, so an empty string is turned into null.
    HANDLE h = api.Register(server.empty() ? nullptr : server.c_str(), source.c_str());
    if (h == nullptr) return FromWin32(GetLastError(), "register the event source " + sourceName);
    MutexLock guard(lock);
    handle = nextHandle++;
    // When the counter comes round to kNoEventSource it restarts at 1, so that a handle given out
    // cannot be read as none.
    if (nextHandle == kNoEventSource) nextHandle = 1;
    sources[handle] = h;
    return Status::Ok();
}

Status EventLogSink::Write(EventSourceHandle handle, const EventEntry& entry) {
    HANDLE source = nullptr;
    bool echoLine = false;
    {
        // Both values are copied out under the lock, so that a slow report or console does not
        // hold up other callers.
        MutexLock guard(lock);
        auto it = sources.find(handle);
        if (it != sources.end()) source = it->second;
        echoLine = echo;
    }
    if (source == nullptr) return EventSourceNotOpen();
    // The count is passed on as a WORD and the size as a DWORD: 65535 strings still fit, while
    // 65536 would be cut to 0 by the cast below.
    if (entry.strings.size() > 0xFFFF || entry.rawData.size() > MAXDWORD) {
        return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                               "too many insertion strings or too much raw data for one event");
    }
    std::vector<std::wstring> wide;
    wide.reserve(entry.strings.size());
    for (const auto& s : entry.strings) wide.push_back(Widen(s));
    // The pointers are taken only once wide is complete, since growing it could move the strings;
    // wide must then outlive the report.
    std::vector<const wchar_t*> pointers;
    for (const auto& w : wide) pointers.push_back(w.c_str());
    // A copy, because Report takes a pointer to non-const data and the entry is const.
    std::vector<uint8_t> raw = entry.rawData;
    const bool ok = api.Report(source, entry.type, entry.category, entry.eventId,
                               static_cast<WORD>(pointers.size()), static_cast<DWORD>(raw.size()),
                               pointers.empty() ? nullptr : pointers.data(),
                               raw.empty() ? nullptr : raw.data());
    // Taken before the echo, whose console calls would overwrite it.
    const Status reported = ok ? Status::Ok() : FromWin32(GetLastError(), "report the event");
    if (echoLine) {
        // The fixed part takes 12 characters, which leaves 35 for the type name before the NUL;
        // snprintf would cut a longer one.
        char head[48];
        std::snprintf(head, sizeof head, "%s 0x%08X ", EventTypeName(entry.type),
                      static_cast<unsigned>(entry.eventId));
        WriteErrorLine(head + entry.text);
    }
    return reported;
}

Status EventLogSink::Close(EventSourceHandle handle) {
    HANDLE source = nullptr;
    {
        MutexLock guard(lock);
        auto it = sources.find(handle);
        if (it == sources.end()) return EventSourceNotOpen();
        source = it->second;
        // The entry goes before the system call, so the handle is no longer open even if
        // deregistering fails, and a second Close gets EventSourceNotOpen.
        sources.erase(it);
    }
    if (!api.Deregister(source)) return FromWin32(GetLastError(), "deregister the event source");
    return Status::Ok();
}

void EventLogSink::SetConsoleEcho(bool on) {
    MutexLock guard(lock);
    echo = on;
}

void WriteErrorLine(const std::string& line) {
    HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
    // A process without a standard error stream, such as a service, has nowhere to write, and the
    // line is dropped.
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    DWORD written = 0;
    // GetConsoleMode succeeds only on a console handle, which is how a console is told from a pipe
    // or file.
    if (GetConsoleMode(out, &mode)) {
        const std::wstring wide = Widen(line + "\n");
        WriteConsoleW(out, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    const std::string bytes = line + "\n";
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace platform::windows
