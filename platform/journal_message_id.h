#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The journal's MESSAGE_ID of an event identifier: 32 lower-case hex digits,
// a fixed 96-bit prefix chosen once for this program followed by the event
// identifier as 8 hex digits. The same identifier always gives the same id,
// on every machine and in every version, so catalogs and filters stay valid.
std::string JournalMessageId(uint32_t eventId);

// The fixed prefix (24 hex digits).
constexpr const char* kJournalMessageIdPrefix = "8b3e5f0c9a7d41e6b2c40f17";

}  // namespace platform
