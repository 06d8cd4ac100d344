#pragma once

#include <cstddef>

#include "resources/message_table.h"

// The per-language tables, each in its own source file.
namespace resources::detail {
extern const MessageText kMessagesEnglish[];
extern const size_t kMessagesEnglishCount;
extern const MessageText kMessagesGerman[];
extern const size_t kMessagesGermanCount;
}  // namespace resources::detail
