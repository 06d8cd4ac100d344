#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/win32_error.h"

namespace platform {

// Event types as the log knows them.
constexpr uint16_t kEventTypeError = 1;
constexpr uint16_t kEventTypeWarning = 2;
constexpr uint16_t kEventTypeInformation = 4;

// Opaque handle of an opened event source; kNoEventSource marks none.
using EventSourceHandle = uint32_t;
constexpr EventSourceHandle kNoEventSource = 0;

// One entry as it is written: what identifies it (type, category, event
// identifier, insertion strings, raw data) and its text already rendered in
// the chosen language, so that the sink never needs the catalogue.
struct EventEntry {
    uint16_t type = kEventTypeInformation;
    uint16_t category = 0;
    uint32_t eventId = 0;
    std::vector<std::string> strings;
    std::vector<uint8_t> rawData;
    std::string text;
};

// What every sink answers for a handle that is not (or no longer) open.
inline Status EventSourceNotOpen() {
    return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidHandle,
                           "the event source is not open");
}

// Where event entries go. The Linux implementation writes to the journal
// (syslog where no journal is reachable); tests record.
class EventSink {
public:
    virtual ~EventSink() = default;

    // Opens the sink for one source and sets `handle` to it; on failure
    // `handle` is kNoEventSource.
    virtual Status Open(const std::string& serverName, const std::string& sourceName,
                        EventSourceHandle& handle) = 0;
    // Writes one entry under an opened source.
    virtual Status Write(EventSourceHandle handle, const EventEntry& entry) = 0;
    // Releases an opened source; fails for a handle that is not open.
    virtual Status Close(EventSourceHandle handle) = 0;

    // In the foreground modes each entry is also echoed as one line on
    // standard error: "<type> 0x<ID> <text>". Off unless the service says so.
    virtual void SetConsoleEcho(bool on) = 0;
};

// "information", "warning" or "error" for an entry type; types other than
// error and warning count as information.
const char* EventTypeName(uint16_t type);

}  // namespace platform
