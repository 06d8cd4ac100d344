#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The program's numbered events as the layers below the service see them:
// an event identifier from the message catalogue, a type from event_sink.h
// and the insertion strings. The service's event source implements it; the
// server reports through it without knowing how events are rendered or
// where they are stored.
class EventLog {
public:
    virtual ~EventLog() = default;

    virtual bool Report(uint16_t type, uint32_t eventId) = 0;
    virtual bool Report(uint16_t type, uint32_t eventId, const std::string& s1) = 0;
    virtual bool Report(uint16_t type, uint32_t eventId, const std::string& s1, const std::string& s2) = 0;
    // A text of the program's own under the catalogue's plain-text event.
    virtual bool ReportText(uint16_t type, const std::string& text) = 0;
};

}  // namespace platform
