/*
 * Renders the event messages of one language as the text of a journal catalog file and names that
 * file. Each message has its insertion places rewritten as journal fields, then becomes one entry
 * with a header, a subject, the defining source and a body that ends in the event's number and
 * severity.
 */
#include "service/journal_catalog.h"

#include <cstdio>

#include "platform/journal_message_id.h"
#include "resources/message_table.h"

namespace {
// %n becomes the journal field that carries insertion string n under a name
// journalctl -x fills in.
std::string CatalogText(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // One digit counts: "%12" becomes the field for string 1 followed by "2". A "%" at the end
        // or before anything but 1 to 9 is copied as it is.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            out += "@" + platform::JournalInsertField(static_cast<size_t>(text[i + 1] - '0')) + "@";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}
}  // namespace

std::string BuildJournalCatalog(platform::Language language, const std::string& sourceName) {
    bool german = language == platform::Language::German;
    std::string out;
    out += german ? "# Meldungskatalog von " : "# Message catalog of ";
    out += sourceName;
    out += german ? " (Deutsch)\n" : " (English)\n";
    for (const auto& m : resources::EventMessages(language)) {
        // "0x", 8 digits and the terminating zero take 11 of the 16 bytes.
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(m.id));
        const uint16_t type = resources::EventTypeForId(m.id);
        std::string text = CatalogText(m.text);
        out += "\n-- " + platform::JournalMessageId(m.id);
        // The language tag marks the German entry; an entry without one is the catalog's default
        // for that identifier.
        out += german ? " de\n" : "\n";
        out += "Subject: " + text + "\n";
        out += "Defined-By: " + sourceName + "\n";
        out += "\n" + text + "\n\n";
        if (german) {
            // Types other than 1 and 2 are all worded as information.
            out += std::string("Ereignis ") + id +
                   (type == 1 ? ", Schweregrad Fehler.\n" : type == 2 ? ", Schweregrad Warnung.\n" : ", Schweregrad Information.\n");
        } else {
            out += std::string("Event ") + id +
                   (type == 1 ? ", severity error.\n" : type == 2 ? ", severity warning.\n" : ", severity information.\n");
        }
    }
    return out;
}

std::string CatalogPath(const std::string& dir, const std::string& sourceName,
                        platform::Language language) {
    // The source name is used as it stands, so it has to be a plain file name.
    return dir + "/" + sourceName +
           (language == platform::Language::German ? ".de.catalog" : ".catalog");
}
