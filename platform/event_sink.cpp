/*
 * Maps an entry's type to a word and its identifier to a journal id, keeping no state.
 */
#include "platform/event_sink.h"

#include <cstdio>

#include "platform/journal_message_id.h"

namespace platform {

const char* EventTypeName(uint16_t type) {
    switch (type) {
        case kEventTypeError: return "error";
        case kEventTypeWarning: return "warning";
        default: return "information";
    }
}

std::string JournalMessageId(uint32_t eventId) {
    // Eight digits and the terminator: 0x2A gives "0000002a".
    char tail[9];
    std::snprintf(tail, sizeof tail, "%08x", static_cast<unsigned>(eventId));
    return std::string(kJournalMessageIdPrefix) + tail;
}

}  // namespace platform
