#pragma once

#include <string>
#include <string_view>

// The program keeps its texts in UTF-8; the W functions of Windows take and
// give UTF-16. Invalid sequences become U+FFFD rather than failing, so a
// text always arrives.
namespace platform::windows {
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
}  // namespace platform::windows
