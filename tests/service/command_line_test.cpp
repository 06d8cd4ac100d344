// The command-line grammar: keywords before prefixes, in table order, the
// last action winning, and credentials wiped once copied.
#include "service/command_line_info.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Holds the five plain fields that the table test compares. Text values and the list of unknown
// switches are not copied here; the tests that need them read the info object itself.
struct Parsed {
    int32_t action;
    int32_t timeout;
    bool silent;
    bool autoStart;
    uint16_t port;
};

// Every call starts from a fresh info object and feeds it the pairs in order, so one row cannot
// affect the next. The bool says whether the argument came as a switch. The return braces fill
// Parsed by position: action and timeout are both int32_t, so swapping them would still compile
// and only show up as wrong results.
Parsed Parse(const std::vector<std::pair<std::string, bool>>& args) {
    CNTServiceCommandLineInfo info;
    for (const auto& [text, isSwitch] : args) info.ParseArgument(text, isSwitch);
    return {info.action, info.timeout, info.silent, info.autoStart, info.port};
}

TEST(CommandLine, KeywordsAndPrefixesInTableOrder) {
    using I = CNTServiceCommandLineInfo;
    // A row lists all five fields, so one that tests a single switch also proves the others keep
    // their defaults: kNone, 5000, false, false, 0. An action replaces the one before it but
    // leaves flags alone: "auto" then "install" still ends with autoStart true. "T:" keeps 5000
    // because nothing matched, while "T:abc" matches and reads as 0.
    const struct {
        std::vector<std::pair<std::string, bool>> args;
        int32_t action;
        int32_t timeout;
        bool silent;
        bool autoStart;
        uint16_t port;
    } cases[] = {
        {{}, I::kNone, 5000, false, false, 0},
        {{{"install", true}}, I::kInstall, 5000, false, false, 0},
        {{{"INSTALL", true}}, I::kInstall, 5000, false, false, 0},
        {{{"Install", true}}, I::kInstall, 5000, false, false, 0},
        {{{"install", false}}, I::kNone, 5000, false, false, 0},
        {{{"install", true}, {"auto", true}}, I::kInstall, 5000, false, true, 0},
        {{{"auto", true}, {"install", true}}, I::kInstall, 5000, false, true, 0},
        {{{"install", true}, {"stop", true}}, I::kStop, 5000, false, false, 0},
        {{{"start", true}}, I::kStart, 5000, false, false, 0},
        {{{"pause", true}}, I::kPause, 5000, false, false, 0},
        {{{"continue", true}}, I::kContinue, 5000, false, false, 0},
        {{{"remove", true}}, I::kUninstall, 5000, false, false, 0},
        {{{"uninstall", true}}, I::kUninstall, 5000, false, false, 0},
        {{{"debug", true}}, I::kForeground, 5000, false, false, 0},
        {{{"app", true}}, I::kForeground, 5000, false, false, 0},
        {{{"application", true}}, I::kForeground, 5000, false, false, 0},
        {{{"console", true}}, I::kForeground, 5000, false, false, 0},
        {{{"help", true}}, I::kHelp, 5000, false, false, 0},
        {{{"?", true}}, I::kHelp, 5000, false, false, 0},
        {{{"status", true}}, I::kStatus, 5000, false, false, 0},
        {{{"-help", true}}, I::kHelp, 5000, false, false, 0},  // --help
        {{{"version", true}}, I::kVersion, 5000, false, false, 0},
        {{{"-VERSION", true}}, I::kVersion, 5000, false, false, 0},  // --version
        {{{"silent", true}, {"stop", true}}, I::kStop, 5000, true, false, 0},
        {{{"T:10000", true}, {"stop", true}}, I::kStop, 10000, false, false, 0},
        {{{"t:-1", true}}, I::kNone, -1, false, false, 0},
        {{{"T:", true}}, I::kNone, 5000, false, false, 0},       // no value: no match
        {{{"T:abc", true}}, I::kNone, 0, false, false, 0},
        {{{"T: 42x", true}}, I::kNone, 42, false, false, 0},
        {{{"port:7000", true}}, I::kNone, 5000, false, false, 7000},
        {{{"PORT:70000", true}}, I::kNone, 5000, false, false, 0},  // refused, not wrapped
        {{{"Port:+8000", true}}, I::kNone, 5000, false, false, 0},
        {{{"port:7000", false}}, I::kNone, 5000, false, false, 0},
        {{{"debug", true}, {"port:7000", true}}, I::kForeground, 5000, false, false, 7000},
        {{{"installx", true}}, I::kNone, 5000, false, false, 0},  // not a keyword, no prefix
        {{{"stopping", true}}, I::kNone, 5000, false, false, 0},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.args);
        std::string label;
        // Rebuilds the arguments as typed, for example "-install -stop ", so a failed check names
        // its row; the row without arguments gives an empty label.
        for (const auto& a : c.args) label += (a.second ? "-" : "") + a.first + " ";
        EXPECT_EQ(p.action, c.action) << label;
        EXPECT_EQ(p.timeout, c.timeout) << label;
        EXPECT_EQ(p.silent, c.silent) << label;
        EXPECT_EQ(p.autoStart, c.autoStart) << label;
        EXPECT_EQ(p.port, c.port) << label;
    }
}

// A port is a whole number from 1 to 65535 and nothing else; before, 70000
// listened on 4464, -1 on 65535 and 7001x on 7001.
TEST(CommandLine, PortsOutsideTheRangeOrWithOtherCharactersAreRefused) {
    // Leading zeros are accepted, so "007001" is 7001. The long numbers guard against narrowing
    // before the range check: 4294967297 is 2^32 + 1 and would pass as port 1 if cut to 32 bits
    // first.
    const struct {
        const char* text;
        uint16_t port;  // 0: refused
    } cases[] = {
        {"1", 1},      {"6666", 6666}, {"65535", 65535}, {"007001", 7001},
        {"0", 0},      {"65536", 0},   {"70000", 0},     {"-1", 0},
        {"abc", 0},    {"7001x", 0},   {" 7001", 0},     {"+7001", 0},
        {"4294967297", 0}, {"99999999999", 0},
    };
    for (const auto& c : cases) {
        CNTServiceCommandLineInfo info;
        info.ParseArgument(std::string("PORT:") + c.text, true);
        // A refused value still counts as given. PortGiven() together with port 0 therefore means
        // a bad value, while an absent switch leaves PortGiven() false, and portText keeps the
        // exact text that was refused.
        EXPECT_TRUE(info.PortGiven()) << c.text;
        EXPECT_EQ(info.port, c.port) << c.text;
        EXPECT_EQ(info.portText, c.text);
    }
    CNTServiceCommandLineInfo none;
    // The prefix ends at the first colon, so the two that remain are the value "::", the IPv6
    // wildcard address. A listen value does not make the port count as given.
    none.ParseArgument("LISTEN:::", true);
    EXPECT_FALSE(none.PortGiven());
    EXPECT_TRUE(none.ListenGiven());
    EXPECT_EQ(none.listenText, "::");
}

// A switch that matches nothing is kept by name for the message that
// refuses it; what follows a ':' or '=' may be a password and is left out.
TEST(CommandLine, UnknownSwitchesAreKeptWithoutTheirValues) {
    // The expected names keep their separator: "prot:7000" is stored as "prot:" and
    // "password=Secret" as "password=". Names stay in order of arrival, and a matched switch such
    // as "start" adds nothing.
    const struct {
        std::vector<std::pair<std::string, bool>> args;
        std::vector<std::string> unknown;
    } cases[] = {
        {{{"install", true}, {"auto", true}}, {}},
        {{{"installx", true}}, {"installx"}},
        {{{"stopping", true}, {"start", true}}, {"stopping"}},
        {{{"prot:7000", true}}, {"prot:"}},
        {{{"password=Secret", true}}, {"password="}},
        {{{"-port=7000", true}}, {"-port="}},
        {{{"T:", true}}, {"T:"}},  // a prefix without its value
        {{{"-verbose", true}, {"x", true}}, {"-verbose", "x"}},
        {{{"bogus", false}, {"PORT:7000", false}}, {}},  // not switches: start arguments
    };
    for (const auto& c : cases) {
        CNTServiceCommandLineInfo info;
        for (const auto& [text, isSwitch] : c.args) info.ParseArgument(text, isSwitch);
        // The label reads the first argument, so every row needs at least one; an empty list would
        // be indexed out of bounds.
        EXPECT_EQ(info.unknownSwitches, c.unknown) << c.args[0].first;
    }
}

TEST(CommandLine, TextValuesKeepTheirCase) {
    CNTServiceCommandLineInfo info;
    // Only the leading prefix is taken off. The ":7000" inside the value stays part of the suffix,
    // and the capital P of "-Port" survives although the prefixes themselves match in either case.
    info.ParseArgument("SCL:-Port:7000", true);
    info.ParseArgument("sd:A Description", true);
    info.ParseArgument("SN:Name", true);
    info.ParseArgument("sdn:Shown Name", true);
    info.ParseArgument("u:Orvel", true);
    info.ParseArgument("P:Secret", true);
    EXPECT_EQ(info.commandLineSuffix, "-Port:7000");
    EXPECT_EQ(info.serviceName, "Name");
    EXPECT_EQ(info.description, "A Description");
    EXPECT_EQ(info.displayName, "Shown Name");
    EXPECT_EQ(info.userName, "Orvel");
    EXPECT_EQ(info.password, "Secret");
    // The wipe has to follow the checks above, since it empties the two fields they read.
    info.WipeCredentials();
    EXPECT_TRUE(info.userName.empty());
    EXPECT_TRUE(info.password.empty());
}

// Leading blanks and tabs are skipped, one sign is accepted, and reading stops at the first
// character that is not a digit; without digits the result is 0. 4294967295 is 2^32 - 1 and comes
// out as -1 in 32 bits. Ports are read more strictly: " 7001" and "+7001" are refused there.
TEST(CommandLine, DecimalReadingFollowsTheStringToIntegerRules) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {{"0", 0}, {"  12", 12}, {"-5", -5}, {"+7", 7}, {"12ab", 12},
                 {"abc", 0}, {"", 0}, {"4294967295", -1}, {"\t9", 9}};
    for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
}

}  // namespace
