#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/event_sink.h"
#include "platform/mutex.h"

namespace platform::windows {

// The three calls of the event log API the sink makes, so that a test can
// record them (Wine accepts every entry but stores none to read back).
class EventLogApi {
public:
    virtual ~EventLogApi() = default;
    virtual HANDLE Register(const wchar_t* serverName, const wchar_t* sourceName) = 0;
    virtual bool Report(HANDLE source, WORD type, WORD category, DWORD eventId, WORD stringCount,
                        DWORD rawDataSize, const wchar_t** strings, void* rawData) = 0;
    virtual bool Deregister(HANDLE source) = 0;
};

// RegisterEventSourceW, ReportEventW and DeregisterEventSource.
EventLogApi& SystemEventLogApi();

// The Windows event log as the program's event sink. An entry goes in with
// its type, category, identifier, insertion strings and raw data; the log
// viewer renders the text from the message table of the source's message
// file (the executable itself), so the entry's rendered text is only used
// for the console echo of the foreground modes.
class EventLogSink final : public EventSink {
public:
    explicit EventLogSink(EventLogApi& api = SystemEventLogApi()) : api(api) {}
    ~EventLogSink() override;
    EventLogSink(const EventLogSink&) = delete;
    EventLogSink& operator=(const EventLogSink&) = delete;

    Status Open(const std::string& serverName, const std::string& sourceName,
                EventSourceHandle& handle) override;
    Status Write(EventSourceHandle handle, const EventEntry& entry) override;
    Status Close(EventSourceHandle handle) override;
    void SetConsoleEcho(bool on) override;

private:
    EventLogApi& api;
    Mutex lock;
    std::map<EventSourceHandle, HANDLE> sources GUARDED_BY(lock);
    EventSourceHandle nextHandle GUARDED_BY(lock) = 1;
    bool echo GUARDED_BY(lock) = false;
};

// Writes one line of text and a line feed to standard error: as UTF-16 to
// a console, as UTF-8 bytes to a pipe or file (no CR: readers on either
// system see the same line).
void WriteErrorLine(const std::string& line);

}  // namespace platform::windows
