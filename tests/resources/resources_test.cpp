// The catalogue, the string table, the platform error texts and the choice
// of language.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "platform/language.h"
#include "resources/message_table.h"
#include "resources/string_table.h"

using platform::Language;

namespace {
// The identifiers the catalogue must hold, no more and no fewer: a new event has to be entered
// here as well as in both language tables. The top two bits give the severity, so 0x4, 0x8 and 0xC
// at the front stand for information, warning and error.
const std::set<uint32_t> kDefinedEvents = {
    0x40000200, 0x40000201, 0x40000202, 0x40000203, 0x40000204, 0x40000205, 0x40000209,
    0x40000210, 0x40000212, 0x40000213, 0x40000214, 0x40000215, 0x40000216, 0x40000217,
    0x40000218, 0x40000219, 0x4000021B, 0x40000250, 0x40000251, 0x40000252, 0x40000253,
    0x40000254, 0x40000255, 0x40000256, 0x40000257, 0x40000270, 0x8000021A, 0x8000021C, 0x80000240,
    0x80000241,
    0x80000242, 0x80000243, 0x80000244, 0x80000245, 0x80000246, 0x80000247, 0x80000260,
    0x80000271, 0x80000272, 0x80000273, 0x80000274,
    0xC0000206, 0xC0000207, 0xC0000208, 0xC000020A, 0xC000020B,
    0xC000020C, 0xC000020D, 0xC000020E, 0xC000020F, 0xC0000211};
}

TEST(Catalogue, EveryIdentifierHasBothTextsAndNoOthers) {
    for (Language language : {Language::English, Language::German}) {
        std::set<uint32_t> ids;
        // Starting at 0 with a strict comparison also refuses an identifier of 0 and one listed
        // twice, which the set alone would hide.
        uint32_t previous = 0;
        for (const auto& m : resources::EventMessages(language)) {
            EXPECT_GT(m.id, previous) << "table must stay ordered for lookup";
            previous = m.id;
            ids.insert(m.id);
            ASSERT_NE(m.text, nullptr);
            EXPECT_STRNE(m.text, "") << std::hex << m.id;
            // An event text must stay on one line.
            EXPECT_EQ(std::string(m.text).find_first_of("\r\n"), std::string::npos);
        }
        // Comparing whole sets finds a missing identifier as well as an extra one, separately for
        // each language.
        EXPECT_EQ(ids, kDefinedEvents);
    }
    // Except for 0, these are defined numbers under another severity: 0xC0000206 exists,
    // 0x40000206 does not. The lookup has to compare the whole identifier, not just its low part.
    for (uint32_t id : {0x40000206u, 0x4000020Au, 0x40000211u, 0xC0000209u, 0xC0000210u, 0u}) {
        EXPECT_EQ(resources::FindEventMessage(id, Language::English), nullptr) << std::hex << id;
        EXPECT_EQ(resources::FindEventMessage(id, Language::German), nullptr) << std::hex << id;
    }
}

TEST(Catalogue, SeverityFollowsIdentifier) {
    for (uint32_t id : kDefinedEvents) {
        // The top two bits map to the event types of Windows: 3 gives 1 (error), 2 gives 2
        // (warning) and the rest 4 (information). For 0x80000242 the shift gives 2, so the type is
        // 2.
        EXPECT_EQ(resources::EventTypeForId(id), (id >> 30) == 3 ? 1 : (id >> 30) == 2 ? 2 : 4) << std::hex << id;
    }
}

TEST(Catalogue, RendersBothLanguages) {
    struct Case {
        uint32_t id;
        std::vector<std::string> strings;
        const char* english;
        const char* german;
    };
    // Inserted strings go in as they are. "Access is denied." brings its own full stop and the
    // event text adds another, so the two in a row are expected. The alarm's name, such as PI or
    // RDS lost, is part of the event text and so is translated, while the strings are the same in
    // both languages.
    const Case cases[] = {
        {0x40000200, {"Kelmont OrvelBridge"}, "\"Kelmont OrvelBridge\" started successfully.",
         "\"Kelmont OrvelBridge\" erfolgreich gestartet."},
        {0x40000212, {"6666"}, "Listening to TCP server port 6666.", "TCP-Serverport 6666 geöffnet."},
        {0x40000213, {}, "Found and opened Orvel HID interface.",
         "Orvel HID-Interface gefunden und geöffnet."},
        {0xC0000207, {"5, Access is denied."}, "Failed to open the service, ErrorCode:5, Access is denied..",
         "Öffnen des Services fehlgeschlagen, ErrorCode:5, Access is denied.."},
        {0xC000020E, {"1", "1460, timeout"},
         "Failed to wait for service to change to desired state, Desired State: 1, Error: 1460, timeout.",
         "Warten auf den Wechsel des Services auf den gewünschten Zustand ist fehlgeschlagen, "
         "gewünschter Zustand: 1, Error: 1460, timeout."},
        {0xC0000211, {"6666"}, "Failed to open the TCP server port 6666.",
         "Öffnen des TCP-Serverports 6666 fehlgeschlagen."},
        {0x40000210, {"free text"}, "free text.", "free text."},
        {0x80000242, {"1234", "D3??"}, "Alarm raised: PI; seen: 1234, expected: D3??.",
         "Alarm ausgelöst: PI; gesehen: 1234, erwartet: D3??."},
        {0x40000251, {"groups", "groups"}, "Alarm cleared: RDS lost; seen: groups, expected: groups.",
         "Alarm beendet: RDS verloren; gesehen: groups, erwartet: groups."},
        {0x40000216, {"192.0.2.7:50312"}, "Client connection established (192.0.2.7:50312).",
         "Client-Verbindung aufgebaut (192.0.2.7:50312)."},
        {0x8000021A, {"[2001:db8::7]:4000"},
         "Connection from [2001:db8::7]:4000 turned away: the most clients allowed are connected.",
         "Verbindung von [2001:db8::7]:4000 abgewiesen: die höchste erlaubte Zahl von Clients ist verbunden."},
        {0x40000209, {"X"}, "\"X\" was successfully shutdown.", "\"X\" wurde erfolgreich runtergefahren."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resources::RenderEvent(c.id, Language::English, c.strings), c.english);
        EXPECT_EQ(resources::RenderEvent(c.id, Language::German, c.strings), c.german);
    }
}

TEST(Catalogue, UnknownIdentifierStillGivesALine) {
    // An unknown identifier is written as eight hex digits in capitals, the same in both
    // languages. Strings follow after a colon, joined by commas, so what the event carried is not
    // lost; without strings there is no colon.
    EXPECT_EQ(resources::RenderEvent(0x40000299, Language::English, {}), "Event 0x40000299");
    EXPECT_EQ(resources::RenderEvent(0xC00002AB, Language::German, {"a", "b"}),
              "Event 0xC00002AB: a, b");
}

TEST(Catalogue, InsertStrings) {
    struct Case {
        const char* text;
        std::vector<std::string> strings;
        const char* expected;
    };
    // Placeholders count from 1, and one without a matching string stays in the text as it is, as
    // do %0 and a lone percent sign. The text is gone through once, so a "%2" that came in as a
    // string is not replaced again. All digits are read together: %10 is the tenth string, not the
    // first followed by a 0. An empty string still replaces its placeholder.
    const Case cases[] = {
        {"%1 and %2", {"a", "b"}, "a and b"},
        {"%2 before %1", {"a", "b"}, "b before a"},
        {"%1 twice %1", {"x"}, "x twice x"},
        {"missing %2", {"a"}, "missing %2"},
        {"none %1", {}, "none %1"},
        {"inserted %1 is not expanded", {"%2"}, "inserted %2 is not expanded"},
        {"100% sure", {"a"}, "100% sure"},
        {"trailing %", {"a"}, "trailing %"},
        {"%0 stays", {"a"}, "%0 stays"},
        {"%10 two digits",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"},
         "ten two digits"},
        {"%1.", {""}, "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resources::InsertStrings(c.text, c.strings), c.expected) << c.text;
    }
}

TEST(StringTable, HoldsOneToTwentyFourInBothLanguages) {
    for (uint32_t id = 1; id <= 24; ++id) {
        const char* en = resources::LoadString(id, Language::English);
        const char* de = resources::LoadString(id, Language::German);
        ASSERT_NE(en, nullptr) << id;
        ASSERT_NE(de, nullptr) << id;
        // This table has the same text for both languages, unlike the event catalogue, so
        // translating just one side fails here.
        EXPECT_STREQ(en, de) << id;
    }
    // 0 and 25 lie just outside the table on either side and must give null, not a neighbouring
    // text.
    EXPECT_EQ(resources::LoadString(0, Language::English), nullptr);
    EXPECT_EQ(resources::LoadString(25, Language::German), nullptr);
    EXPECT_STREQ(resources::LoadString(15, Language::English), "%1, %2");
    EXPECT_STREQ(resources::LoadString(1, Language::English),
                 "CNTService::Install, Failed call to open SCM, Error:%1");
    EXPECT_STREQ(resources::LoadString(10, Language::German), "Failed to start the service, Error:%1");
    EXPECT_STREQ(resources::LoadString(9, Language::English),
                 "CNTService::Uninstall, Failed call to remove service as an event log source, Error:%1");
}

// Every code the platform layer can produce (the constants of
// platform/win32_error.h) has an English and a German text, so that no
// error message ends in an empty text.
TEST(ErrorTexts, EveryDeclaredCodeHasBothTexts) {
    // The test reads the header from the source tree at run time, so this variable must be set;
    // there is no fallback path.
    const char* source = std::getenv("ORVEL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream header(std::string(source) + "/platform/win32_error.h");
    ASSERT_TRUE(header);
    std::stringstream content;
    content << header.rdbuf();
    std::string text = content.str();
    // Finds only constants written in this exact form, with single spaces and a decimal value. One
    // given in hex or by an expression is passed over and its texts are not checked. Group 1 is
    // the name, group 2 the number.
    std::regex constant(R"(constexpr uint32_t (k\w+) = (\d+);)");
    int seen = 0;
    // The iterator points into text, so text must stay unchanged while the loop runs. The
    // default-constructed end marks the end of the matches.
    for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
        uint32_t code = static_cast<uint32_t>(std::stoul((*it)[2]));
        ++seen;
        EXPECT_FALSE(resources::PlatformErrorText(code, Language::English).empty())
            << (*it)[1] << " = " << code << " needs an English text in resources/error_texts.cpp";
        EXPECT_FALSE(resources::PlatformErrorText(code, Language::German).empty())
            << (*it)[1] << " = " << code << " needs a German text in resources/error_texts.cpp";
    }
    // Without a match the loop would check nothing and the test would pass, so a minimum count is
    // required.
    EXPECT_GT(seen, 10) << "the constant pattern no longer matches the header";
}

TEST(ErrorTexts, LanguagesAndErrnoRange) {
    // The error texts are translated, unlike the string table above.
    EXPECT_EQ(resources::PlatformErrorText(5, Language::English), "Access is denied.");
    EXPECT_EQ(resources::PlatformErrorText(5, Language::German), "Zugriff verweigert.");
    EXPECT_EQ(resources::PlatformErrorText(1460, Language::English),
              "This operation returned because the timeout period expired.");
    // An errno with no Win32 twin carries strerror's text.
    EXPECT_EQ(resources::PlatformErrorText(0x20000000u | 71 /*EPROTO*/, Language::English),
              "Protocol error.");
    // The German side expects the same English words, as strerror's text is not translated by the
    // tables. The 0x20000000 bit marks the number as an errno, here 71.
    EXPECT_EQ(resources::PlatformErrorText(0x20000000u | 71, Language::German), "Protocol error.");
    // A code the platform has no text for gives none.
    EXPECT_EQ(resources::PlatformErrorText(424242, Language::English), "");
    // An identifier from the event catalogue is not an error code, so its event text must not come
    // back here.
    EXPECT_EQ(resources::PlatformErrorText(0x40000212, Language::English), "");
}

TEST(Language, FirstSetVariableDecides) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        Language expected;
    };
    // The columns are in order of precedence: LC_ALL, LC_MESSAGES, LANG. The first one that is set
    // and not empty decides even when it is not German, so "C" in LC_MESSAGES gives English
    // although LANG says de_DE. German needs the language code "de", alone or with a region and
    // encoding after it; "d" and "German" do not count.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, Language::English},
        {nullptr, nullptr, "de_DE.UTF-8", Language::German},
        {nullptr, nullptr, "de", Language::German},
        {nullptr, nullptr, "en_US.UTF-8", Language::English},
        {nullptr, nullptr, "d", Language::English},
        {nullptr, "de_AT", "en_US", Language::German},
        {nullptr, "C", "de_DE", Language::English},
        {"de_CH.UTF-8", "en_GB", "en_US", Language::German},
        {"C.UTF-8", "de_DE", "de_DE", Language::English},
        {"", "", "de_DE", Language::German},  // empty counts as unset
        {nullptr, nullptr, "German", Language::English},
    };
    for (const auto& c : cases) {
        // A null pointer stands for a variable that is not set, as getenv reports it. The test's
        // own environment is neither read nor changed.
        std::map<std::string, const char*> env = {
            {"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
        // For a name outside these three, the map's operator[] adds a null entry, which again
        // reads as not set.
        auto lookup = [&](const char* name) { return env[name]; };
        EXPECT_EQ(platform::LanguageFromEnvironment(lookup), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}
