/*
 * Turns an event identifier and its insertion strings into log text. RenderEvent looks the
 * identifier up through FindEventMessage, which searches the table EventMessages picks for the
 * language, and hands the text found to InsertStrings. The functions share no state, and the texts
 * they point to are constant tables.
 */
#include "resources/message_table.h"

#include <algorithm>
#include <cstdio>

#include "resources/message_table_data.h"

namespace resources {

std::span<const MessageText> EventMessages(platform::Language language) {
    if (language == platform::Language::German) {
        return {detail::kMessagesGerman, detail::kMessagesGermanCount};
    }
    return {detail::kMessagesEnglish, detail::kMessagesEnglishCount};
}

const char* FindEventMessage(uint32_t id, platform::Language language) {
    auto table = EventMessages(language);
    // The binary search relies on identifiers ascending as unsigned numbers.
    auto it = std::lower_bound(table.begin(), table.end(), id,
                               [](const MessageText& m, uint32_t v) { return m.id < v; });
    if (it == table.end() || it->id != id) {
        return nullptr;
    }
    return it->text;
}

uint16_t EventTypeForId(uint32_t id) {
    // The top two bits decide: 0xC0000206 gives 3, 0x8000021A gives 2, and 0x40000200 gives 1,
    // which falls to the default.
    switch (id >> 30) {
        case 3: return 1;
        case 2: return 2;
        default: return 4;
    }
}

std::string InsertStrings(std::string_view text, const std::vector<std::string>& strings) {
    std::string out;
    out.reserve(text.size() + 32);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%' || i + 1 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9') {
            out += c;
            continue;
        }
        size_t n = static_cast<size_t>(text[i + 1] - '0');
        size_t used = 2;
        if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') {
            n = n * 10 + static_cast<size_t>(text[i + 2] - '0');
            used = 3;
        }
        // The first digit is at least 1, so n - 1 cannot wrap. Two digits are read together: "%12"
        // with three strings stays "%12".
        if (n <= strings.size()) {
            out += strings[n - 1];
        } else {
            out.append(text.substr(i, used));
        }
        // The loop's own ++i steps over the last character.
        i += used - 1;
    }
    return out;
}

std::string RenderEvent(uint32_t id, platform::Language language,
                        const std::vector<std::string>& strings) {
    if (const char* text = FindEventMessage(id, language)) {
        return InsertStrings(text, strings);
    }
    char head[48];
    std::snprintf(head, sizeof head, "Event 0x%08X", static_cast<unsigned>(id));
    std::string out = head;
    for (size_t i = 0; i < strings.size(); ++i) {
        out += i == 0 ? ": " : ", ";
        out += strings[i];
    }
    return out;
}

}  // namespace resources
