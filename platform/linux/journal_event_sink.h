#pragma once

#include <map>
#include <string>

#include "platform/console_echo.h"
#include "platform/event_sink.h"
#include "platform/mutex.h"

namespace platform {

// Writes event entries to the systemd journal, with the rendered text as
// MESSAGE and the entry's identity in ORVEL_* fields. Where no journal
// socket exists (a system without journald), entries go to syslog(3)
// instead. Thread-safe.
class JournalEventSink final : public EventSink {
public:
    // journalSocket: the path whose presence says a journal is reachable.
    explicit JournalEventSink(std::string journalSocket = "/run/systemd/journal/socket");
    ~JournalEventSink() override;

    Status Open(const std::string& serverName, const std::string& sourceName,
                EventSourceHandle& handle) override;
    Status Write(EventSourceHandle handle, const EventEntry& entry) override;
    Status Close(EventSourceHandle handle) override;
    void SetConsoleEcho(bool on) override;

    // The syslog priority of an entry type: 3 error, 4 warning, 6 information.
    static int Priority(uint16_t type);
    // The syslog tag of a source: runs of characters outside [A-Za-z0-9_.-]
    // become one '-' ("Kelmont OrvelBridge" gives "Kelmont-OrvelBridge").
    static std::string SyslogTag(const std::string& source);
    // The line echoed on standard error, without its line break.
    static std::string ConsoleLine(const EventEntry& entry);

private:
    bool JournalReachable() const;
    Status WriteJournal(const std::string& source, const EventEntry& entry);
    void WriteSyslog(const std::string& source, const EventEntry& entry) REQUIRES(lock);

    std::string journalSocket;
    // Guards the sources and the syslog identity, never a write that can
    // wait: one stalled reader must not hold up every thread that reports.
    Mutex lock;
    ConsoleEcho console;  // safe from every thread by itself
    std::map<EventSourceHandle, std::string> sources GUARDED_BY(lock);
    EventSourceHandle nextHandle GUARDED_BY(lock) = 1;
    bool syslogOpen GUARDED_BY(lock) = false;
    // openlog keeps the pointer, so it lives here
    std::string syslogIdent GUARDED_BY(lock);
};

}  // namespace platform
