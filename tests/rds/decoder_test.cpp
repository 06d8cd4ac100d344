// The RDS decoder the daemon and uecp-monitor --decode share: hand-made
// groups for the cases that go wrong, then real broadcast logs.
#include "rds/decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Block A of the hand-made groups. It is not rds::kPi, which is a bit in the result of Feed.
constexpr uint16_t kPi = 0xD0B7;
constexpr unsigned kBad = 3;  // an uncorrectable block

// Feed takes two error bits per block, with block A as 0 in the lowest bits. ErrorOn(1), block B,
// is 0x0C and ErrorOn(3), block D, is 0xC0.
unsigned ErrorOn(int block) { return kBad << (2 * block); }

// The first character goes in the high byte: "OR" gives 0x4F52. The casts to uint8_t keep a
// character above 0x7F from being sign-extended over the other byte.
uint16_t Chars(const char* two) {
    return static_cast<uint16_t>(static_cast<uint8_t>(two[0]) << 8 | static_cast<uint8_t>(two[1]));
}

// Group 0A: segment seg of the name, PTY 10, TP set, TA as given.
void FeedPs(rds::Decoder& d, unsigned seg, const char* two, unsigned errors = 0, bool ta = false) {
    // Block B is the sum of its fields: 0x0400 is TP, 10 << 5 the programme type, 0x10 TA, and the
    // low two bits the segment. Segment 1 without TA gives 0x0541. Block C holds the AF codes 224
    // and 205, neither of which adds a frequency.
    const uint16_t g[4] = {kPi, static_cast<uint16_t>(0x0000 | 0x0400 | 10 << 5 | (ta ? 0x10 : 0) | seg), 0xE0CD,
                           Chars(two)};
    d.Feed(g, errors);
}

// Group 2A (or 2B) with the A/B flag and four (two) characters.
void FeedRt(rds::Decoder& d, unsigned seg, const char* four, bool flagB = false, bool versionB = false) {
    // Type 2 sits in the top four bits, 0x0800 marks version B, 0x10 is the A/B flag and the low
    // four bits are the segment.
    const uint16_t b = static_cast<uint16_t>(2 << 12 | (versionB ? 0x0800 : 0) | (flagB ? 0x10 : 0) | seg);
    // Version B repeats the PI in block C and has its two characters in block D. Chars(four + 2)
    // is evaluated for version A only, so a two-character string is enough for version B.
    const uint16_t g[4] = {kPi, b, versionB ? kPi : Chars(four), versionB ? Chars(four) : Chars(four + 2)};
    d.Feed(g);
}

// A segment places two characters at twice its number, and places not yet received read as
// underscores. With segment 2 missing, characters 4 and 5 stay open: "ORVE__FM".
TEST(RdsDecoder, AssemblesTheProgrammeServiceNameAroundMissingSegments) {
    struct Step {
        unsigned seg;
        const char* chars;
        unsigned errors;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        const char* ps;
        bool complete;
    } cases[] = {
        {"in order", {{0, "OR", 0}, {1, "VE", 0}, {2, "L ", 0}, {3, "FM", 0}}, "ORVEL FM", true},
        {"out of order", {{3, "FM", 0}, {1, "VE", 0}, {0, "OR", 0}, {2, "L ", 0}}, "ORVEL FM", true},
        {"one segment never came", {{0, "OR", 0}, {1, "VE", 0}, {3, "FM", 0}}, "ORVE__FM", false},
        {"errored block D is not used", {{0, "OR", 0}, {1, "VE", 0}, {2, "XX", ErrorOn(3)}, {3, "FM", 0}},
         "ORVE__FM", false},
        {"errored block B: no segment address", {{0, "OR", 0}, {1, "VE", ErrorOn(1)}}, "OR______", false},
        {"a new name drops the old one's segments",
         {{0, "OR", 0}, {1, "VE", 0}, {2, "L ", 0}, {3, "FM", 0}, {0, "NE", 0}}, "NE______", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh decoder for each case, so that no segment from the case before fills a gap.
        rds::Decoder d;
        for (const Step& s : c.steps) FeedPs(d, s.seg, s.chars, s.errors);
        EXPECT_EQ(d.Ps(), c.ps);
        EXPECT_EQ(d.PsComplete(), c.complete);
    }
}

TEST(RdsDecoder, RadioTextFollowsTheFlagAndEndsAtCarriageReturn) {
    rds::Decoder d;
    FeedRt(d, 0, "Hell");
    // Segment 2 covers characters 8 to 11, so the carriage return lands at 11. Segment 1 is still
    // missing: its four places read as underscores and the text is not complete, although its end
    // is known.
    FeedRt(d, 2, "rld\r");
    EXPECT_EQ(d.RadioText(), "Hell____rld");
    EXPECT_FALSE(d.RadioTextComplete());
    FeedRt(d, 1, "o wo");
    EXPECT_EQ(d.RadioText(), "Hello world");
    EXPECT_TRUE(d.RadioTextComplete());
    EXPECT_EQ(d.RadioTextFlag(), 'A');

    // The flag turns: a new text, nothing of the old one stays.
    FeedRt(d, 1, "ews ", true);
    EXPECT_EQ(d.RadioTextFlag(), 'B');
    // Segment 1 came first under the new flag, so segment 0 is open. The blank after "ews" is cut
    // like any at the end.
    EXPECT_EQ(d.RadioText(), "____ews");
    EXPECT_FALSE(d.RadioTextComplete());

    // Without 0x0D the text runs to 64 characters, trailing blanks cut.
    rds::Decoder full;
    for (unsigned seg = 0; seg < 16; ++seg) FeedRt(full, seg, seg == 0 ? "Jazz" : "    ");
    EXPECT_EQ(full.RadioText(), "Jazz");
    EXPECT_TRUE(full.RadioTextComplete());

    // Version B carries two characters a group, 32 at most.
    rds::Decoder b;
    // In version B segment n starts at character 2n, so "!" lands at 2 and the carriage return at
    // 3.
    FeedRt(b, 0, "Hi", false, true);
    FeedRt(b, 1, "!\r", false, true);
    EXPECT_EQ(b.RadioText(), "Hi!");
    EXPECT_TRUE(b.RadioTextComplete());
}

TEST(RdsDecoder, NamesProgrammeTypesInBothTables) {
    // The two tables name the same number differently, as 10 shows. 32 is past the last type, 31,
    // and must give an empty string, not a null pointer.
    const struct {
        unsigned pty;
        const char* rds;
        const char* rbds;
    } cases[] = {
        {0, "None", "None"},          {1, "News", "News"},          {4, "Sport", "Talk"},
        {10, "Pop Music", "Country"}, {21, "Phone-In", "Personality"}, {29, "Documentary", "Weather"},
        {31, "Alarm", "Emergency"},   {32, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pty);
        EXPECT_STREQ(rds::PtyNameRds(c.pty), c.rds);
        EXPECT_STREQ(rds::PtyNameRbds(c.pty), c.rbds);
    }
}

TEST(RdsDecoder, ClockTimeWithTheLocalOffset) {
    // Packs the time into blocks B, C and D. The day number is split 2 and 15 bits over B and C,
    // the hour 1 and 4 bits over C and D; the offset is a sign bit and a count of half hours. Day
    // 61389, 09:21, offset +2 gives 0x4001, 0xDF9A and 0x9542.
    auto ct = [](long mjd, int hour, int minute, int halfHours, rds::ClockTime& t) {
        const unsigned off = static_cast<unsigned>(halfHours < 0 ? -halfHours : halfHours);
        const uint16_t b = static_cast<uint16_t>(4 << 12 | (mjd >> 15));
        const uint16_t c = static_cast<uint16_t>((mjd & 0x7FFF) << 1 | hour >> 4);
        const uint16_t d = static_cast<uint16_t>((hour & 0xF) << 12 | minute << 6 | (halfHours < 0 ? 0x20 : 0) | off);
        return rds::DecodeClockTime(b, c, d, t);
    };
    // The local date is worked out from UTC plus the offset and may fall on another day: 20:45
    // plus 11 half hours is 02:15 the next day, and 02:00 minus 10 half hours is 21:00 the day
    // before, here a leap day.
    const struct {
        const char* name;
        long mjd;
        int hour, minute, halfHours;
        const char* utc;    // "" when the time is refused
        const char* local;
    } cases[] = {
        {"central Europe in winter", 61389, 9, 21, 2, "2026-12-15 09:21", "2026-12-15 10:21"},
        {"half-hour zone", 61389, 20, 45, 11, "2026-12-15 20:45", "2026-12-16 02:15"},
        {"west of UTC, the day before", 60370, 2, 0, -10, "2024-03-01 02:00", "2024-02-29 21:00"},
        {"a new year", 51544, 23, 59, 1, "2000-01-01 23:59", "2000-01-02 00:29"},
        {"no time sent (all zero)", 0, 0, 0, 0, "", ""},
        {"hour 24", 61389, 24, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rds::ClockTime t;
        const bool ok = ct(c.mjd, c.hour, c.minute, c.halfHours, t);
        // An empty expected text stands for a refusal.
        ASSERT_EQ(ok, c.utc[0] != '\0');
        if (!ok) continue;
        char utc[32], local[32];
        std::snprintf(utc, sizeof utc, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
        std::snprintf(local, sizeof local, "%04d-%02d-%02d %02d:%02d", t.localYear, t.localMonth, t.localDay,
                      t.localHour, t.localMinute);
        EXPECT_STREQ(utc, c.utc);
        EXPECT_STREQ(local, c.local);
    }
}

TEST(RdsDecoder, TrafficAlternativeFrequenciesAndCounts) {
    rds::Decoder d;
    // This group is counted below too, and its AF codes must leave the list empty.
    FeedPs(d, 0, "OR", 0, true);
    EXPECT_TRUE(d.Tp());
    EXPECT_TRUE(d.HasTa());
    EXPECT_TRUE(d.Ta());
    EXPECT_EQ(d.Pty(), 10u);

    // AF codes: 1 = 87.6 MHz, 204 = 107.9 MHz; 225 (count), 205 (filler)
    // and an LF/MF pair (250 then a code) are not VHF frequencies.
    const uint16_t afGroups[][4] = {
        {kPi, 0x0000, 0xE101, 0}, {kPi, 0x0001, 0xCC01, 0}, {kPi, 0x0002, 0xCDCD, 0}, {kPi, 0x0003, 0xFA10, 0},
    };
    for (const auto& g : afGroups) d.Feed(g);
    // Frequencies are in tenths of a MHz. Code 1 arrives twice, in 0xE101 and 0xCC01, but is
    // listed once. In 0xFA10 the 250 claims the next code, so 0x10 must not appear as 89.1 MHz.
    EXPECT_EQ(d.Af(), (std::vector<unsigned>{876, 1079}));

    const uint16_t errored[4] = {kPi, 0x2000, 0, 0};
    d.Feed(errored, ErrorOn(2));             // counted as 2A, errored
    d.Feed(errored, ErrorOn(1));             // no type: not counted
    // One group from FeedPs, four with AF codes and two errored ones. The last has no readable
    // block B, so it counts in this total and among the errors but under no type.
    EXPECT_EQ(d.Groups(), 7u);
    EXPECT_EQ(d.GroupsWithErrors(), 2u);
    // The index is twice the group type, plus one for version B.
    EXPECT_EQ(d.GroupCounts()[0], 5u);       // 0A
    EXPECT_EQ(d.GroupCounts()[4], 1u);       // 2A
}

TEST(RdsDecoder, AnotherStationStartsAfresh) {
    rds::Decoder d;
    // Completes a name under the first PI, so any character left over would show in the "XY______"
    // expected below.
    for (unsigned s = 0; s < 4; ++s) FeedPs(d, s, "AB");
    const uint16_t other[4] = {0x1234, 0x0000, 0xE0CD, Chars("XY")};
    const unsigned changed = d.Feed(other);
    // Feed returns a set of bits for what the group changed.
    EXPECT_TRUE(changed & rds::kPi);
    EXPECT_EQ(d.Pi(), 0x1234);
    EXPECT_EQ(d.Ps(), "XY______");
}

// A group log as RDS Spy writes it: "AAAA BBBB CCCC DDDD @date time",
// "----" for a block not received.
rds::Decoder DecodeLog(const std::string& name, std::set<std::string>* texts = nullptr,
                       std::set<unsigned>* ptys = nullptr) {
    // Without the variable the path is taken from the current directory, so the tests must then
    // run from the top of the source tree.
    const char* src = std::getenv("ORVEL_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/tests/data/rds/" + name;
    std::ifstream in(path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // decoder. A file that cannot be read gives an empty decoder.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    rds::Decoder d;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w[4];
        // Skips lines of fewer than four words and those starting with '<'. A word that was read
        // is never empty, so looking at its first character is valid.
        if (!(words >> w[0] >> w[1] >> w[2] >> w[3]) || w[0][0] == '<') continue;
        uint16_t g[4] = {};
        unsigned errors = 0;
        for (int i = 0; i < 4; ++i) {
            // A block not received stays 0 in g and is marked as an error, so the decoder does not
            // take the 0 for data. Other words must be hex, as stoul throws on anything it cannot
            // read as a number.
            if (w[i] == "----")
                errors |= ErrorOn(i);
            else
                g[i] = static_cast<uint16_t>(std::stoul(w[i], nullptr, 16));
        }
        d.Feed(g, errors);
        // Looks after every group, since a later text replaces the one before. Only complete texts
        // are kept, so none with gaps gets into the set.
        if (texts && d.RadioTextComplete()) texts->insert(d.RadioText());
        if (ptys && d.HasPty()) ptys->insert(d.Pty());
    }
    return d;
}

TEST(RdsDecoder, RealBroadcastLogs) {
    {
        SCOPED_TRACE("F099: short and clean");
        const rds::Decoder d = DecodeLog("F099.spy");
        EXPECT_EQ(d.Pi(), 0xF099);
        // The name keeps its blanks to the full eight characters, unlike RadioText, where those at
        // the end are cut.
        EXPECT_EQ(d.Ps(), "R.ALFA  ");
        EXPECT_EQ(d.Groups(), 444u);
        EXPECT_EQ(d.GroupCounts()[0], 444u);
        EXPECT_EQ(d.GroupsWithErrors(), 0u);
    }
    {
        SCOPED_TRACE("E203: RadioText ending in 0x0D, a changing programme type");
        std::set<std::string> texts;
        std::set<unsigned> ptys;
        const rds::Decoder d = DecodeLog("E203-dynamic-pty.spy", &texts, &ptys);
        EXPECT_EQ(d.Pi(), 0xE203);
        EXPECT_EQ(d.Ps(), "SR P3   ");
        // The text has a letter outside ASCII, so the match also depends on how RadioText writes
        // such characters.
        EXPECT_EQ(texts.count("P3 Musikdokumentär"), 1u);
        EXPECT_EQ(texts.count("Ekonyheter"), 1u);
        EXPECT_EQ(ptys, (std::set<unsigned>{1, 9, 21}));
        EXPECT_EQ(d.Groups(), 5425u);
        EXPECT_EQ(d.GroupsWithErrors(), 650u);
    }
    {
        SCOPED_TRACE("D3A3: many errored blocks");
        std::set<std::string> texts;
        const rds::Decoder d = DecodeLog("D3A3-rtplus.spy", &texts);
        EXPECT_EQ(d.Ps(), "  SWR3  ");
        EXPECT_EQ(texts.count("Body / Loud Luxury;  Brando"), 1u);
        EXPECT_EQ(d.Groups(), 752u);
        // More than a third of the groups have an error, 291 of 752, yet the name and a full text
        // must still come out.
        EXPECT_EQ(d.GroupsWithErrors(), 291u);
        EXPECT_EQ(d.Pty(), 10u);
    }
}

}  // namespace
