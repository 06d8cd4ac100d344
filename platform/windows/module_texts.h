#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/language.h"

// Texts the system keeps for the program: the executable's own message
// table and string table, and the system's error texts. Each is looked up
// in the language asked for, not the thread's, so that one process can show
// both (the event log viewer picks its own language the same way).
namespace platform::windows {

// The language identifier of the resources for a language.
LANGID LangId(Language language);

// The user's interface language: German when it is German, else English.
Language UserLanguage();

// A message of a module's message table (FormatMessageW) with %1, %2, ...
// replaced by the strings, without the line break that ends every message.
// False, with the system's code in *error when given, for an identifier
// the table does not hold in that language.
bool FormatModuleMessage(HMODULE module, uint32_t id, Language language,
                         const std::vector<std::string>& strings, std::string* text,
                         uint32_t* error = nullptr);

// A string of a module's STRINGTABLE in exactly that language (the block is
// found with FindResourceExW, as LoadStringW does for the thread's
// language). False when the table has no such string.
bool LoadModuleString(HMODULE module, uint32_t id, Language language, std::string* text);

// The system's text for an error code (FormatMessageW from the system),
// without the line break. German when the system has it in German, else in
// its neutral language; empty when it has no text for the code.
std::string SystemErrorText(uint32_t code, Language language);

}  // namespace platform::windows
