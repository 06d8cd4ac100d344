// How uecp-monitor --decode prints a decoder's state.
#include "tools/uecp-monitor/rds_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint16_t kPi = 0xD0B7;
constexpr unsigned kBad = 3;  // an uncorrectable block

// Two error bits per block, counted from 0: block 2, the third, gives 3 << 4, or 0x30.
unsigned ErrorOn(int block) { return kBad << (2 * block); }

// The first character becomes the high byte, so "OR" gives 0x4F52. Going through uint8_t keeps a
// negative char from spreading its sign bits over the other byte.
uint16_t Chars(const char* two) {
    return static_cast<uint16_t>(static_cast<uint8_t>(two[0]) << 8 | static_cast<uint8_t>(two[1]));
}

// Group 0A: segment seg of the name, PTY 10, TP set, TA as given.
void FeedPs(rds::Decoder& d, unsigned seg, const char* two, unsigned errors = 0, bool ta = false) {
    // With PTY 10 shifted to 0x0140 and TP as 0x0400, segment 3 without TA gives 0x0543.
    const uint16_t g[4] = {kPi, static_cast<uint16_t>(0x0000 | 0x0400 | 10 << 5 | (ta ? 0x10 : 0) | seg), 0xE0CD,
                           Chars(two)};
    d.Feed(g, errors);
}

TEST(RdsView, ChangeLogWaitsForCompleteNamesAndRepeatsNothing) {
    rds::Decoder d;
    rds::ChangeLog log;
    FeedPs(d, 0, "OR");
    EXPECT_EQ(log.Lines(d, ""), (std::vector<std::string>{"PI  D0B7", "PTY 10 Pop Music (RBDS: Country)",
                                                          "TP  1  TA 0"}));
    FeedPs(d, 1, "VE");
    FeedPs(d, 2, "L ");
    // With three of four segments in, the log stays silent, while Screen already shows the gap as
    // underscores.
    EXPECT_TRUE(log.Lines(d, "").empty());
    EXPECT_EQ(rds::Screen(d, "")[1], "PS  \"ORVEL __\"");
    FeedPs(d, 3, "FM");
    EXPECT_EQ(log.Lines(d, ""), std::vector<std::string>{"PS  \"ORVEL FM\""});
    // Repeating a segment changes nothing, so nothing is logged.
    FeedPs(d, 3, "FM");
    EXPECT_TRUE(log.Lines(d, "").empty());
}

TEST(RdsView, CountsAndErrorRate) {
    rds::Decoder d;
    for (unsigned s = 0; s < 4; ++s) FeedPs(d, s, "AB");
    EXPECT_EQ(rds::PtyLine(d), "PTY 10 Pop Music (RBDS: Country)");
    const uint16_t errored[4] = {kPi, 0x2000, 0, 0};
    // Only the third block is bad, so block B still names the group: it counts as a 2A and also as
    // the one errored group in five.
    d.Feed(errored, ErrorOn(2));
    EXPECT_EQ(rds::GroupCountLine(d), "Groups 5: 0A 4 2A 1");
    EXPECT_EQ(rds::ErrorRateLine(d), "Block errors in 20.0% of groups (1 of 5)");
}

}  // namespace
