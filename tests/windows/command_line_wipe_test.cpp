// A password on the process's command line is overwritten in place, and the
// line still splits into the same arguments.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/windows/command_line_wipe.h"

using platform::windows::WipeOptionValuesInLine;

namespace {

std::vector<std::wstring> Split(const std::wstring& line) {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out(args, args + count);
    LocalFree(args);
    return out;
}

struct Case {
    const wchar_t* line;
    const wchar_t* wiped;
};

}  // namespace

TEST(CommandLineWipe, PasswordValuesGoAndTheArgumentsSplitAsBefore) {
    const Case cases[] = {
        {L"orvelbridge.exe -install -U:.\\radio -P:s3cret",
         L"orvelbridge.exe -install -U:.\\radio -P:******"},
        // Either switch character, either case, anywhere on the line.
        {L"x.exe /p:abc -install", L"x.exe /p:*** -install"},
        {L"x.exe -P:a\t-P:bc", L"x.exe -P:*\t-P:**"},
        // Quoted, with blanks inside, whole or from the value on.
        {L"x.exe \"-P:two words\" -start", L"x.exe \"-P:*********\" -start"},
        {L"x.exe -P:\"two words\" -start", L"x.exe -P:\"*********\" -start"},
        // An escaped quote is part of the value: it stays, the rest goes, and
        // the next argument is still the next argument.
        {L"x.exe -P:a\\\"b -auto", L"x.exe -P:*\\\"* -auto"},
        // Other options, and -P without its colon, keep their text.
        {L"x.exe -port:7000 -PX:y -P", L"x.exe -port:7000 -PX:y -P"},
        {L"\"C:\\Program Files\\x.exe\" -U:u", L"\"C:\\Program Files\\x.exe\" -U:u"},
        {L"x.exe -P:", L"x.exe -P:"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        std::wstring line = c.line;
        WipeOptionValuesInLine(line.data(), 'P');
        EXPECT_EQ(line, c.wiped) << std::wstring(c.line).size();
        EXPECT_EQ(Split(line).size(), Split(c.line).size()) << std::wstring(c.line).size();
    }
}

TEST(CommandLineWipe, TheAnsiLineIsWipedTheSameWay) {
    std::string line = "x.exe -install \"-P:pa ss\" -auto";
    WipeOptionValuesInLine(line.data(), 'P');
    EXPECT_EQ(line, "x.exe -install \"-P:*****\" -auto");
}
