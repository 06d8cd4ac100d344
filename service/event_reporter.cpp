/*
 * Writes events to a sink, opening the source for each report and closing it again afterwards. The
 * short Report overloads turn their arguments into strings and end in the full Report, which
 * registers, fills an entry, renders its text, writes it and deregisters. reportLock guards the
 * source handle across that sequence. The methods ending in Locked expect the caller to hold the
 * lock already, which lets Report, Register and Attach combine them.
 */
#include "service/event_reporter.h"

#include <cstdio>

#include "platform/win32_error.h"
#include "resources/message_table.h"

namespace {
constexpr uint32_t kReportTextId = 0x40000210;
}

CNTEventReporter::CNTEventReporter() : logName("Application") {}

CNTEventReporter::CNTEventReporter(const std::string& server, const std::string& source,
                                   const std::string& log)
    : serverName(server), sourceName(source), logName(log) {}

CNTEventReporter::CNTEventReporter(const std::string& server, const std::string& source)
    : serverName(server), sourceName(source), logName("Application") {}

CNTEventReporter::~CNTEventReporter() { Deregister(); }

// Takes effect with the next Report, which opens the source under the name held at that time.
void CNTEventReporter::SetSourceName(const std::string& name) { sourceName = name; }

void CNTEventReporter::SetConsoleEcho(bool on) {
    if (sink != nullptr) {
        sink->SetConsoleEcho(on);
    }
}

// Hex gives eight upper-case digits padded with zeros, so 255 becomes "000000FF". Decimal reads
// the number as signed, so 4294967295 becomes "-1". The longest result, "-2147483648", fits the
// buffer with its closing zero.
std::string CNTEventReporter::FormatNumber(uint32_t number, bool hex) {
    char text[16];
    if (hex) {
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(number));
    } else {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<int32_t>(number)));
    }
    return text;
}

platform::Status CNTEventReporter::Register(const std::string& server, const std::string& source) {
    MutexLock guard(reportLock);
    return RegisterLocked(server, source);
}

platform::Status CNTEventReporter::RegisterLocked(const std::string& server,
                                                  const std::string& source) {
    // The old handle is closed before anything can fail, so a failed registration leaves no source
    // open rather than the former one.
    DeregisterLocked();
    if (sink == nullptr) {
        return platform::Status::Failure(platform::ErrorKind::kWrongState, win32::kInvalidHandle,
                                         "no event sink is set");
    }
    const platform::Status opened = sink->Open(server, source, sourceHandle);
    if (!opened.ok()) {
        // Resets whatever Open may have left in the handle, so that a later deregistration does
        // not try to close it.
        sourceHandle = platform::kNoEventSource;
        return opened.WithContext("open the event source");
    }
    return opened;
}

bool CNTEventReporter::Deregister() {
    MutexLock guard(reportLock);
    return DeregisterLocked();
}

// Having nothing open counts as success. The handle is forgotten even when Close fails, so a
// failure is reported once and not tried again.
bool CNTEventReporter::DeregisterLocked() {
    if (sourceHandle == platform::kNoEventSource) {
        return true;
    }
    const bool ok = sink != nullptr && sink->Close(sourceHandle).ok();
    sourceHandle = platform::kNoEventSource;
    return ok;
}

platform::EventSourceHandle CNTEventReporter::GetHandle() {
    MutexLock guard(reportLock);
    return sourceHandle;
}

// Takes over the handle: a later Deregister, Report or the destructor closes it.
void CNTEventReporter::Attach(platform::EventSourceHandle handle) {
    MutexLock guard(reportLock);
    // Attaching the handle already held must not close it, or the object would keep a dead one.
    if (sourceHandle != handle) {
        DeregisterLocked();
    }
    sourceHandle = handle;
}

// Gives the handle up without closing it; closing becomes the caller's task.
platform::EventSourceHandle CNTEventReporter::Detach() {
    MutexLock guard(reportLock);
    platform::EventSourceHandle handle = sourceHandle;
    sourceHandle = platform::kNoEventSource;
    return handle;
}

// Any handle from an earlier Register or Attach is closed here and not restored, so none is held
// after the call. The lock is kept throughout so that another thread cannot replace the handle
// between opening and writing.
platform::Status CNTEventReporter::Report(uint16_t type, uint16_t category, uint32_t eventId,
                                          const void* /*userSid*/, uint16_t stringCount,
                                          uint32_t rawDataSize, const char* const* strings,
                                          const void* rawData) {
    MutexLock guard(reportLock);
    platform::Status registered = RegisterLocked(serverName, sourceName);
    if (!registered.ok()) return registered;
    platform::EventEntry entry;
    entry.type = type;
    entry.category = category;
    entry.eventId = eventId;
    for (uint16_t i = 0; strings != nullptr && i < stringCount; ++i) {
        // A null string becomes an empty one instead of being skipped, so the strings after it
        // keep their positions.
        entry.strings.emplace_back(strings[i] != nullptr ? strings[i] : "");
    }
    if (rawData != nullptr && rawDataSize != 0) {
        auto* bytes = static_cast<const uint8_t*>(rawData);
        entry.rawData.assign(bytes, bytes + rawDataSize);
    }
    // Rendering needs the complete string list, so it comes after the loop.
    entry.text = resources::RenderEvent(eventId, language, entry.strings);
    // sink cannot be null here, as RegisterLocked has already failed in that case.
    const platform::Status written = sink->Write(sourceHandle, entry);
    // The result of closing is dropped; the caller learns only whether the write succeeded.
    DeregisterLocked();
    return written.ok() ? written : written.WithContext("write the event");
}

bool CNTEventReporter::Report(uint16_t type, uint32_t eventId) {
    return Report(type, 0, eventId, nullptr, 0, 0, nullptr, nullptr).ok();
}

bool CNTEventReporter::Report(uint16_t type, uint32_t eventId, const std::string& s1) {
    // The pointers need to last only for this call, because the full Report copies each string
    // into its entry.
    const char* strings[] = {s1.c_str()};
    return Report(type, 0, eventId, nullptr, 1, 0, strings, nullptr).ok();
}

bool CNTEventReporter::Report(uint16_t type, uint32_t eventId, const std::string& s1,
                              const std::string& s2) {
    const char* strings[] = {s1.c_str(), s2.c_str()};
    return Report(type, 0, eventId, nullptr, 2, 0, strings, nullptr).ok();
}

bool CNTEventReporter::Report(uint16_t type, uint32_t eventId, const std::string& s1,
                              const std::string& s2, const std::string& s3) {
    const char* strings[] = {s1.c_str(), s2.c_str(), s3.c_str()};
    return Report(type, 0, eventId, nullptr, 3, 0, strings, nullptr).ok();
}

// The number travels as an ordinary string, so the message text needs no numeric placeholder.
bool CNTEventReporter::Report(uint16_t type, uint32_t eventId, uint32_t number, bool hex) {
    return Report(type, eventId, FormatNumber(number, hex));
}

bool CNTEventReporter::Report(uint16_t type, uint32_t eventId, const std::string& s1,
                              uint32_t number, bool hex) {
    return Report(type, eventId, s1, FormatNumber(number, hex));
}

bool CNTEventReporter::Report(uint16_t type, uint32_t eventId, const std::string& s1,
                              const std::string& s2, uint32_t number, bool hex) {
    return Report(type, eventId, s1, s2, FormatNumber(number, hex));
}

// Free text goes out under one fixed event id, as that event's only string.
bool CNTEventReporter::ReportText(uint16_t type, const std::string& text) {
    return Report(type, kReportTextId, text);
}
