/*
 * Declares the tables that LoadString and PlatformErrorText scan from the front; the arrays have
 * no bound here, so each needs its count beside it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace resources::detail {
struct StringText {
    uint32_t id;
    const char* text;
};
extern const StringText kStringsEnglish[];
extern const size_t kStringsEnglishCount;
extern const StringText kStringsGerman[];
extern const size_t kStringsGermanCount;

struct ErrorText {
    uint32_t code;
    const char* english;
    const char* german;
};
extern const ErrorText kErrorTexts[];
extern const size_t kErrorTextCount;
}  // namespace resources::detail
