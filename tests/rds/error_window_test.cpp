// The block error share the alarms read: a minute that slides by whole
// seconds, right across the tick counter's wrap.
#include "rds/error_window.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorWindow, SlidesByWholeSecondsAcrossTheWrap) {
    for (const uint32_t start : {0u, 0xFFFFFFFFu - 30000u}) {
        SCOPED_TRACE(start);
        rds::ErrorWindow w;
        // Second 0: 10 groups, 4 with errors; second 30: 10 clean groups.
        for (int i = 0; i < 10; ++i) w.Count(i < 4, start + static_cast<uint32_t>(i) * 50);
        for (int i = 0; i < 10; ++i) w.Count(false, start + 30000 + static_cast<uint32_t>(i) * 50);
        auto t = w.Sum(start + 30999);
        EXPECT_EQ(t.groups, 20u);
        EXPECT_EQ(t.errored, 4u);
        // Second 0 leaves the window when second 60 begins.
        t = w.Sum(start + 59999);
        EXPECT_EQ(t.groups, 20u);
        t = w.Sum(start + 60000);
        EXPECT_EQ(t.groups, 10u);
        EXPECT_EQ(t.errored, 0u);
        // A slot reused a minute later does not add the old second's count.
        w.Count(true, start + 60000 + 30000);
        t = w.Sum(start + 90000);
        EXPECT_EQ(t.groups, 1u);
        EXPECT_EQ(t.errored, 1u);
        w.Reset();
        EXPECT_EQ(w.Sum(start + 90000).groups, 0u);
    }
}

}  // namespace
