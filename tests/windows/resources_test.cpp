// The message table and the string table compiled into the executable
// against the program's own tables: every identifier, both languages, read
// back the way the event log viewer and the program read them.
#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "platform/windows/module_texts.h"
#include "platform/windows/wide_text.h"
#include "resources/message_table.h"
#include "resources/string_table_data.h"

using platform::Language;
using platform::windows::FormatModuleMessage;
using platform::windows::LangId;
using platform::windows::LoadModuleString;

namespace {

// A null name means the running executable, so the resources have to be linked into the test
// program itself. The handle is not counted and must not be freed.
HMODULE Self() { return GetModuleHandleW(nullptr); }

// The identifiers the executable's message table holds in one language,
// read from the resource itself: blocks of (low id, high id, offset).
std::set<uint32_t> MessageTableIds(Language language) {
    std::set<uint32_t> ids;
    HRSRC resource = FindResourceExW(Self(), MAKEINTRESOURCEW(11) /* RT_MESSAGETABLE */,
                                     MAKEINTRESOURCEW(1), LangId(language));
    // A missing table or language yields an empty set, which then shows up as a difference from
    // the catalogue.
    if (resource == nullptr) return ids;
    // The pointer leads into the loaded module, so nothing has to be released and it stays valid
    // while the program runs.
    const auto* data = static_cast<const MESSAGE_RESOURCE_DATA*>(
        LockResource(LoadResource(Self(), resource)));
    for (DWORD b = 0; b < data->NumberOfBlocks; ++b) {
        // HighId belongs to its block, hence <=. A block from 0x40000212 to 0x40000213 contributes
        // two identifiers.
        for (DWORD id = data->Blocks[b].LowId; id <= data->Blocks[b].HighId; ++id) ids.insert(id);
    }
    return ids;
}

const char* Name(Language language) { return language == Language::German ? "German" : "English"; }

}  // namespace

TEST(MessageTable, HoldsExactlyTheCataloguesIdentifiersInBothLanguages) {
    for (Language language : {Language::English, Language::German}) {
        std::set<uint32_t> expected;
        for (const auto& m : resources::EventMessages(language)) expected.insert(m.id);
        // Comparing whole sets catches both a message missing from the resource and one that the
        // catalogue does not know.
        EXPECT_EQ(MessageTableIds(language), expected) << Name(language);
    }
}

TEST(MessageTable, EveryTextIsTheCataloguesWithTheInsertsReplaced) {
    const std::vector<std::string> strings = {"Kelmont OrvelBridge", "5, Zugriff verweigert."};
    for (Language language : {Language::English, Language::German}) {
        for (const auto& m : resources::EventMessages(language)) {
            std::string text;
            uint32_t error = 0;
            ASSERT_TRUE(FormatModuleMessage(Self(), m.id, language, strings, &text, &error))
                << std::hex << m.id << " " << Name(language) << " error " << std::dec << error;
            // The system's formatting of the compiled text is held against the program's own
            // substitution on the catalogue text, so a difference in either the wording or the
            // placeholders shows.
            EXPECT_EQ(text, resources::InsertStrings(m.text, strings))
                << std::hex << m.id << " " << Name(language);
        }
    }
}

TEST(MessageTable, EntriesEndWithCarriageReturnAndLineFeedAsTheViewerShowsThem) {
    wchar_t buffer[512];
    // With inserts ignored, the entry comes back as stored and no argument list is needed. The 512
    // counts characters, not bytes.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   Self(), 0x40000213, LangId(Language::English), buffer, 512, nullptr);
    ASSERT_GT(n, 2u);
    EXPECT_EQ(std::wstring(buffer, n), L"Found and opened Orvel HID interface.\r\n");
}

TEST(MessageTable, PortAndStatePlaceholdersLandWhereTheTextNamesThem) {
    // The expected texts have no line end, although the stored entries do: FormatModuleMessage
    // removes it. In the third case one full stop comes from the insert and the other from the
    // message. In the last, the %2 inside the insert stays as it is, because inserted text is not
    // expanded again.
    struct Case {
        uint32_t id;
        Language language;
        std::vector<std::string> strings;
        const char* text;
    } cases[] = {
        {0x40000212, Language::English, {"6666"}, "Listening to TCP server port 6666."},
        {0x40000212, Language::German, {"6666"}, "TCP-Serverport 6666 ge\xC3\xB6" "ffnet."},
        {0xC000020E, Language::English, {"1", "1460, Timeout."},
         "Failed to wait for service to change to desired state, Desired State: 1, Error: 1460, "
         "Timeout.."},
        {0x40000200, Language::English, {"\"quoted\" %2"}, "\"\"quoted\" %2\" started successfully."},
    };
    for (const auto& c : cases) {
        std::string text;
        ASSERT_TRUE(FormatModuleMessage(Self(), c.id, c.language, c.strings, &text));
        EXPECT_EQ(text, c.text);
    }
}

TEST(MessageTable, AnIdentifierOutsideTheCatalogueIsRefused) {
    std::string text;
    uint32_t error = 0;
    // The identifier lies between 0x40000200 and 0x40000212, which both exist, so a gap inside the
    // used range must be refused too.
    EXPECT_FALSE(FormatModuleMessage(Self(), 0x40000206, Language::English, {}, &text, &error));
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_MR_MID_NOT_FOUND));
}

TEST(StringTable, EveryStringInBothLanguagesIsTheTables) {
    struct Table {
        Language language;
        const resources::detail::StringText* strings;
        size_t count;
    } tables[] = {
        {Language::English, resources::detail::kStringsEnglish, resources::detail::kStringsEnglishCount},
        {Language::German, resources::detail::kStringsGerman, resources::detail::kStringsGermanCount},
    };
    for (const auto& table : tables) {
        for (size_t i = 0; i < table.count; ++i) {
            std::string text;
            ASSERT_TRUE(LoadModuleString(Self(), table.strings[i].id, table.language, &text))
                << table.strings[i].id << " " << Name(table.language);
            EXPECT_EQ(text, table.strings[i].text) << table.strings[i].id;
        }
        std::string text;
        // String resources are stored in blocks of 16, so 0 shares a block with string 15, which
        // exists. Its slot is there but empty, and that has to count as a failure, not as an empty
        // text.
        EXPECT_FALSE(LoadModuleString(Self(), 0, table.language, &text));
        EXPECT_FALSE(LoadModuleString(Self(), 25, table.language, &text));
    }
}

TEST(StringTable, LoadStringWFindsTheStringsInTheThreadsLanguage) {
    wchar_t buffer[256];
    // LoadStringW takes no language argument; the system chooses by the thread's language. The
    // string expected here consists of placeholders and a comma, with no words to translate.
    const int n = LoadStringW(Self(), 15, buffer, 256);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::wstring(buffer, static_cast<size_t>(n)), L"%1, %2");
    // For an absent string the call returns 0, the same as for an empty one.
    EXPECT_EQ(LoadStringW(Self(), 25, buffer, 256), 0);
}
