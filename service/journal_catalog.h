#pragma once

#include <string>

#include "platform/language.h"

// The journal's message catalog of the event catalogue, one file per
// language: one entry per event, headed by the event's MESSAGE_ID, with the
// message as its subject. The insertion places %1 and %2 become
// @ORVEL_STRING1@ and @ORVEL_STRING2@, which journalctl -x fills in from the
// entry's own fields.
std::string BuildJournalCatalog(platform::Language language, const std::string& sourceName);

// The catalog files of a source below dir: "<source>.catalog" (English) and
// "<source>.de.catalog" (German).
std::string CatalogPath(const std::string& dir, const std::string& sourceName,
                        platform::Language language);
