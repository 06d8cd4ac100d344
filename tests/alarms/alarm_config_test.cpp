// The alarms' switch values: what is taken, what is refused and why, and
// that the stored form reads back as the same setting.
#include "alarms/alarm_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using alarms::Kind;

TEST(AlarmConfig, ReadsGoodValuesAndWritesThemBackTheSame) {
    const struct {
        Kind kind;
        const char* text;
        const char* canonical;
    } cases[] = {
        {Kind::Absent, "10,5", "10,5"},
        {Kind::Lost, "0,86400", "0,86400"},
        {Kind::Pi, "d3??,10,5", "D3??,10,5"},
        {Kind::Ps, "ORVEL FM|NDR 2|A,B|????,3,4", "ORVEL FM|NDR 2|A,B|????,3,4"},
        {Kind::PsStatic, "600,0,0", "600,0,0"},
        {Kind::Errors, "0,1,1", "0,1,1"},
        {Kind::Errors, "99,1,1", "99,1,1"},
        {Kind::Clock, "90,60,60", "90,60,60"},
        {Kind::Group, "8a|2A|15B,120,0,0", "8A|2A|15B,120,0,0"},
        {Kind::Pi, "OFF", "off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        alarms::Setting s;
        std::string error;
        ASSERT_TRUE(alarms::Parse(c.kind, c.text, s, error)) << error;
        EXPECT_EQ(alarms::Format(c.kind, s), c.canonical);
        // A fresh Setting, so a field that Format dropped can't survive from the first parse.
        alarms::Setting again;
        ASSERT_TRUE(alarms::Parse(c.kind, alarms::Format(c.kind, s), again, error));
        EXPECT_EQ(alarms::Format(c.kind, again), c.canonical);
    }
    // The round trip can't show the padding, since Format gives the name back without it. "NDR 2"
    // has five characters, so three blanks fill it to eight.
    alarms::Setting ps;
    std::string error;
    ASSERT_TRUE(alarms::Parse(Kind::Ps, "NDR 2,1,1", ps, error));
    EXPECT_EQ(ps.names[0], "NDR 2   ");  // blank-padded as sent
}

// The fragment in why must occur in the message, while the wording around it is free. Several rows
// sit one step past a limit: 86401 seconds, a fifth name, nine characters, group type 16A.
TEST(AlarmConfig, RefusesBadValuesSayingWhy) {
    const struct {
        Kind kind;
        const char* text;
        const char* why;
    } cases[] = {
        {Kind::Pi, "D3?,10,5", "four hexadecimal digits"},
        {Kind::Pi, "D3G?,10,5", "four hexadecimal digits"},
        {Kind::Pi, "D3??", "raise delay and a clear delay"},
        {Kind::Pi, "D3??,10", "whole seconds"},
        {Kind::Pi, "D3??,x,5", "whole seconds from 0 to 86400"},
        {Kind::Lost, "10,86401", "whole seconds from 0 to 86400"},
        {Kind::Lost, "-1,5", "whole seconds"},
        {Kind::Lost, "1,2,3", "RAISE,CLEAR"},
        {Kind::Ps, "A|B|C|D|E,1,1", "at most 4 names"},
        {Kind::Ps, "NINECHARS,1,1", "1 to 8 characters"},
        {Kind::Ps, "A||B,1,1", "1 to 8 characters"},
        {Kind::Ps, "R\xC3\xA4" "dio,1,1", "printable ASCII"},
        {Kind::Errors, "100,1,1", "from 0 to 99"},
        {Kind::Clock, "0,1,1", "from 1 to 86400"},
        {Kind::Group, "16A,10,1,1", "from 0 to 15 and A or B"},
        {Kind::Group, "8C,10,1,1", "from 0 to 15 and A or B"},
        {Kind::Group, "8A,1,1", "TYPE[|TYPE...],SECONDS,RAISE,CLEAR"},
        {Kind::Group, "0A|1A|2A|3A|4A,10,1,1", "at most 4 group types"},
        {Kind::PsStatic, "", "raise delay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        alarms::Setting s;
        std::string error;
        EXPECT_FALSE(alarms::Parse(c.kind, c.text, s, error));
        // An empty error fails here too, so a refusal has to give its reason.
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

// A "?" stands for any one digit or character, and the other positions must agree: "D3A?" refuses
// 0xD3B3 at the third digit.
TEST(AlarmConfig, MasksAndNamesMatch) {
    EXPECT_TRUE(alarms::PiMatches("D3??", 0xD3A3));
    EXPECT_TRUE(alarms::PiMatches("????", 0x0000));
    EXPECT_FALSE(alarms::PiMatches("D3??", 0xD2A3));
    EXPECT_FALSE(alarms::PiMatches("D3A?", 0xD3B3));
    const uint8_t ps[8] = {'O', 'R', 'V', 'E', 'L', ' ', 'F', 'M'};
    EXPECT_TRUE(alarms::PsMatches("ORVEL FM", ps));
    EXPECT_TRUE(alarms::PsMatches("O???? ??", ps));
    // Blanks are compared like other characters: the last two meet 'F' and 'M' and fail.
    EXPECT_FALSE(alarms::PsMatches("ORVEL   ", ps));
}

}  // namespace
