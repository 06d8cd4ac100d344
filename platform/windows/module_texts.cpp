/*
 * Looks up texts in a requested language and returns them as UTF-8: messages from a module's
 * message table, strings from its string resources, and the system's error texts. Both message
 * lookups let FormatMessageW allocate the buffer, hand it to an owner that frees it, and trim the
 * end; the string lookup walks the resource block itself. Only the system's error texts fall back
 * to another language.
 */
#include "platform/windows/module_texts.h"

#include <memory>

#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

// FormatMessageW allocates with LocalAlloc, so its buffer must go back through LocalFree, not
// delete.
struct LocalFreeDeleter {
    void operator()(wchar_t* p) const { LocalFree(p); }
};
using LocalText = std::unique_ptr<wchar_t, LocalFreeDeleter>;

// Strips the whole run of line breaks and spaces at the end, so "Not found. \r\n" becomes "Not
// found."; breaks inside the text stay.
std::string WithoutLineBreak(std::wstring_view text) {
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    return Narrow(text);
}

}  // namespace

LANGID LangId(Language language) {
    return language == Language::German ? MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN)
                                        : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

Language UserLanguage() {
    // Only the primary language counts, so Austrian and Swiss German are German too.
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_GERMAN ? Language::German
                                                                     : Language::English;
}

bool FormatModuleMessage(HMODULE module, uint32_t id, Language language,
                         const std::vector<std::string>& strings, std::string* text,
                         uint32_t* error) {
    std::vector<std::wstring> wide;
    wide.reserve(strings.size());
    for (const auto& s : strings) wide.push_back(Widen(s));
    std::vector<DWORD_PTR> arguments;
    for (const auto& w : wide) arguments.push_back(reinterpret_cast<DWORD_PTR>(w.c_str()));

    wchar_t* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    // Without strings the inserts stay as they are, as a log viewer shows
    // an entry that carries fewer strings than its message names.
    flags |= arguments.empty() ? FORMAT_MESSAGE_IGNORE_INSERTS : FORMAT_MESSAGE_ARGUMENT_ARRAY;
    // With the allocate flag the call stores a pointer, hence the address of buffer in place of a
    // buffer. The argument array carries no length, so strings must cover every insert the message
    // names.
    const DWORD n = FormatMessageW(flags, module, id, LangId(language),
                                   reinterpret_cast<LPWSTR>(&buffer), 0,
                                   arguments.empty() ? nullptr
                                                     : reinterpret_cast<va_list*>(arguments.data()));
    // Owned before the result is checked, so each return frees it; a null buffer is left alone.
    LocalText owned(buffer);
    if (n == 0) {
        if (error != nullptr) *error = GetLastError();
        return false;
    }
    *text = WithoutLineBreak(std::wstring_view(buffer, n));
    if (error != nullptr) *error = 0;
    return true;
}

bool LoadModuleString(HMODULE module, uint32_t id, Language language, std::string* text) {
    // Strings live in blocks of 16; a block is a run of counted UTF-16
    // strings, an empty one for each identifier the block does not use.
    const WORD block = static_cast<WORD>(id / 16 + 1);
    // Identifier 37, for example, lies in block 37 / 16 + 1 = 3, behind the 37 % 16 = 5 strings
    // that the loop below skips.
    HRSRC resource = FindResourceExW(module, MAKEINTRESOURCEW(6) /* RT_STRING */,
                                     MAKEINTRESOURCEW(block), LangId(language));
    if (resource == nullptr) return false;
    HGLOBAL loaded = LoadResource(module, resource);
    const DWORD size = SizeofResource(module, resource);
    const auto* p = static_cast<const wchar_t*>(LockResource(loaded));
    if (p == nullptr) return false;
    const wchar_t* end = p + size / sizeof(wchar_t);
    for (uint32_t i = 0; i < id % 16; ++i) {
        if (p >= end) return false;
        // Steps over the count and as many characters as it names; an unused identifier has count
        // 0 and takes one unit.
        p += 1 + *p;
    }
    // A count of 0 means the identifier is unused, and the last test refuses a string that would
    // run past the end of the resource.
    if (p >= end || *p == 0 || p + 1 + *p > end) return false;
    *text = Narrow(std::wstring_view(p + 1, *p));
    return true;
}

std::string SystemErrorText(uint32_t code, Language language) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                        FORMAT_MESSAGE_ALLOCATE_BUFFER;
    // The requested language is tried first, then the neutral one, since a system may lack the
    // texts of a language that is not installed.
    for (LANGID lang : {LangId(language), static_cast<LANGID>(MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT))}) {
        wchar_t* buffer = nullptr;
        const DWORD n = FormatMessageW(flags, nullptr, code, lang, reinterpret_cast<LPWSTR>(&buffer),
                                       0, nullptr);
        LocalText owned(buffer);
        if (n != 0) return WithoutLineBreak(std::wstring_view(buffer, n));
    }
    return {};
}

}  // namespace platform::windows
