#pragma once

#include <string>

#include "platform/language.h"

// What -help shows: the usage line first, then every command and switch
// with one line each, in the language given. Ends with a line feed.
std::string UsageText(platform::Language language);
