#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/language.h"

namespace resources {

// One message of the event catalogue in one language. Texts are kept
// without the line break a log viewer adds.
struct MessageText {
    uint32_t id;
    const char* text;
};

// The catalogue of one language, ordered by identifier.
std::span<const MessageText> EventMessages(platform::Language language);

// The text of an event identifier, or nullptr for an identifier the
// catalogue does not define.
const char* FindEventMessage(uint32_t id, platform::Language language);

// The event type that matches an identifier's severity: error (1) for
// 0xC000xxxx, warning (2) for 0x8000xxxx, information (4) otherwise.
uint16_t EventTypeForId(uint32_t id);

// Replaces %1, %2, ... (one or two digits) by the insertion strings, in one
// pass: an inserted string is never expanded again. A number with no string
// behind it stays as it is, and so does a lone '%'.
std::string InsertStrings(std::string_view text, const std::vector<std::string>& strings);

// The entry's text as a log shows it. An identifier outside the catalogue
// still gives a readable line naming the identifier and its strings, so no
// report is ever lost for want of a text.
std::string RenderEvent(uint32_t id, platform::Language language,
                        const std::vector<std::string>& strings);

}  // namespace resources
