#pragma once

#include <cstddef>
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

// journalctl -x fills @FIELD@ in a catalog text only for names made of
// upper-case letters and '_', so ORVEL_STRING1 cannot appear there. Each of
// the first nine insertion strings is therefore also sent under a name
// spelled out: ORVEL_STRING_ONE ... ORVEL_STRING_NINE. Empty past nine.
std::string JournalInsertField(size_t index);  // index 1-based

}  // namespace platform
