#include "platform/watched_sources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using platform::Waitable;
using platform::WatchedSources;

namespace {

std::vector<std::intptr_t> signalled;

void Record(Waitable wake) { signalled.push_back(wake.Native()); }

std::vector<std::intptr_t> Natives(const std::vector<Waitable>& objects) {
    std::vector<std::intptr_t> out;
    for (const Waitable w : objects) out.push_back(w.Native());
    return out;
}

// Every change wakes the wait while there is a wake object, and nothing once
// the loop took it back to close it; a round lists the sources in the order
// they came, each beside its id, cut where one wait takes no more.
TEST(WatchedSources, WakesOnEveryChangeAndListsWhatOneWaitTakes) {
    signalled.clear();
    WatchedSources sources(&Record);
    const int early = sources.Add(Waitable(10), [] {});  // no wake object yet
    EXPECT_TRUE(signalled.empty());
    EXPECT_FALSE(sources.List(8).wake.has_value());

    sources.SetWake(Waitable(7));
    const int second = sources.Add(Waitable(11), [] {});
    const int third = sources.Add(Waitable(12), [] {});
    EXPECT_EQ(signalled, (std::vector<std::intptr_t>{7, 7}));
    EXPECT_NE(early, 0);
    EXPECT_NE(early, second);
    EXPECT_NE(second, third);

    WatchedSources::Round round = sources.List(8);
    ASSERT_TRUE(round.wake.has_value());
    EXPECT_EQ(round.wake->Native(), 7);
    EXPECT_EQ(round.ids, (std::vector<int>{early, second, third}));
    EXPECT_EQ(Natives(round.sources), (std::vector<std::intptr_t>{10, 11, 12}));
    round = sources.List(2);
    EXPECT_EQ(round.ids, (std::vector<int>{early, second}));

    sources.Remove(second);
    EXPECT_EQ(signalled.size(), 3u);
    // A removed id is not handed out again.
    EXPECT_NE(sources.Add(Waitable(13), [] {}), second);
    EXPECT_EQ(Natives(sources.List(8).sources), (std::vector<std::intptr_t>{10, 12, 13}));

    const auto taken = sources.TakeWake();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->Native(), 7);
    sources.Remove(early);
    EXPECT_EQ(signalled.size(), 4u);
    EXPECT_FALSE(sources.TakeWake().has_value());
}

// A source's call runs when its id comes ready, and not once it was removed
// or dropped after the round's list was taken.
TEST(WatchedSources, RunsTheCallOnlyOfASourceStillThere) {
    WatchedSources sources([](Waitable) {});
    int calls[3] = {0, 0, 0};
    const int kept = sources.Add(Waitable(1), [&] { ++calls[0]; });
    const int removed = sources.Add(Waitable(2), [&] { ++calls[1]; });
    const int dropped = sources.Add(Waitable(3), [&] { ++calls[2]; });
    const WatchedSources::Round round = sources.List(8);
    sources.Remove(removed);
    sources.Drop(dropped);
    for (const int id : round.ids) sources.Ready(id);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 0);
    EXPECT_EQ(calls[2], 0);
    EXPECT_EQ(sources.List(8).ids, (std::vector<int>{kept}));
}

}  // namespace
