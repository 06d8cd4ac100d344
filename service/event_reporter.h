#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/event_sink.h"
#include "platform/language.h"
#include "platform/mutex.h"
#include "platform/settings_tree.h"
#include "platform/status.h"

// The program's event source: every report names a catalogue message by its
// identifier and passes its insertion strings; the text is rendered here in
// the chosen language and handed to the sink with them. The sink and the
// language come from main(); until a sink is set, every report fails.
class CNTEventReporter final : public platform::EventLog {
public:
    CNTEventReporter();
    CNTEventReporter(const std::string& serverName, const std::string& sourceName,
                     const std::string& logName);
    CNTEventReporter(const std::string& serverName, const std::string& sourceName);
    ~CNTEventReporter() override;

    CNTEventReporter(const CNTEventReporter&) = delete;
    CNTEventReporter& operator=(const CNTEventReporter&) = delete;

    void SetSourceName(const std::string& name);
    const std::string& GetSourceName() const { return sourceName; }
    const std::string& GetServerName() const { return serverName; }
    const std::string& GetLogName() const { return logName; }

    // Platform wiring, done once before any thread reports.
    void SetSink(platform::EventSink* newSink) { sink = newSink; }
    platform::EventSink* GetSink() const { return sink; }
    void SetLanguage(platform::Language newLanguage) { language = newLanguage; }
    platform::Language GetLanguage() const { return language; }
    // Foreground modes: echo every entry on standard error too.
    void SetConsoleEcho(bool on);

    // The full form: a failure says why (no sink, or the sink's code).
    platform::Status Report(uint16_t type, uint16_t category, uint32_t eventId,
                            const void* userSid, uint16_t stringCount, uint32_t rawDataSize,
                            const char* const* strings, const void* rawData) EXCLUDES(reportLock);

    bool Report(uint16_t type, uint32_t eventId) override;
    bool Report(uint16_t type, uint32_t eventId, const std::string& s1) override;
    bool Report(uint16_t type, uint32_t eventId, const std::string& s1, const std::string& s2) override;
    bool Report(uint16_t type, uint32_t eventId, const std::string& s1, const std::string& s2,
                const std::string& s3);
    // The number as "%08X" when hex is set, else as "%d" (signed).
    bool Report(uint16_t type, uint32_t eventId, uint32_t number, bool hex);
    bool Report(uint16_t type, uint32_t eventId, const std::string& s1, uint32_t number, bool hex);
    bool Report(uint16_t type, uint32_t eventId, const std::string& s1, const std::string& s2,
                uint32_t number, bool hex);
    // The text under event 0x40000210, whose message is the text and a full stop.
    bool ReportText(uint16_t type, const std::string& text) override;

    platform::Status Register(const std::string& server, const std::string& source)
        EXCLUDES(reportLock);
    // True when nothing was registered.
    bool Deregister() EXCLUDES(reportLock);

    platform::EventSourceHandle GetHandle() EXCLUDES(reportLock);
    void Attach(platform::EventSourceHandle handle) EXCLUDES(reportLock);
    platform::EventSourceHandle Detach() EXCLUDES(reportLock);

    static std::string FormatNumber(uint32_t number, bool hex);

private:
    platform::Status RegisterLocked(const std::string& server, const std::string& source)
        REQUIRES(reportLock);
    bool DeregisterLocked() REQUIRES(reportLock);

    // Reports come from every thread; each opens the source, writes and
    // closes it again, so the handle is only ever touched under the lock.
    Mutex reportLock;
    platform::EventSourceHandle sourceHandle GUARDED_BY(reportLock) = platform::kNoEventSource;
    std::string serverName;
    std::string sourceName;
    std::string logName;

    platform::EventSink* sink = nullptr;
    platform::Language language = platform::Language::English;
};

// Where an event source's registration goes: the settings tree (which holds
// EventLog/<log>/<source> and the log's "Sources" list) and the journal's
// message catalogs.
struct EventSourceSetup {
    platform::SettingsTree* settings = nullptr;
    // Where the English and German catalog files go: journalctl
    // --update-catalog reads /usr/local/lib/systemd/catalog and
    // /usr/lib/systemd/catalog only (files in /etc/systemd/catalog are never
    // picked up), and a locally installed program belongs under /usr/local.
    std::string catalogDir = "/usr/local/lib/systemd/catalog";
    // journalctl, run with --update-catalog after the catalogs change;
    // nothing is run when it is empty or not there.
    std::string journalctl = "/usr/bin/journalctl";
};

// A failure carries the settings tree's code.
platform::Status InstallEventSource(const EventSourceSetup& setup, const std::string& logName,
                                    const std::string& sourceName, const std::string& messageFile,
                                    uint32_t typesSupported);
platform::Status InstallEventSource(const EventSourceSetup& setup, const std::string& sourceName,
                                    const std::string& messageFile, uint32_t typesSupported);
platform::Status RemoveEventSource(const EventSourceSetup& setup, const std::string& logName,
                                   const std::string& sourceName);
platform::Status RemoveEventSource(const EventSourceSetup& setup, const std::string& sourceName);
