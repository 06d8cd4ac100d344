// Ticks, events, the thread's last error and the system's error texts.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "platform/clock.h"
#include "platform/win32_error.h"
#include "platform/event.h"
#include "platform/windows/module_texts.h"
#include "tests/support/new_event.h"

using platform::Language;
using platform::windows::SystemErrorText;

// Checks the clock, event and error text wrappers against the live system rather than against
// fakes, so timings and texts come from the machine running the tests. The event tests get their
// objects from NewEvent and poll with a zero wait, which makes each signal's state visible without
// blocking. The text tests ask for known codes in both languages and for one code that has no
// text.
TEST(MonotonicClock, FollowsTheSystemCounterAndMovesOnAfterASleep) {
    MonotonicClock clock;
    const uint32_t before = clock.TickCount();
    EXPECT_LE(ElapsedMs(static_cast<uint32_t>(GetTickCount()), before), 1000u);
    // GetTickCount moves in steps of about 10 to 16 ms, so a sleep of 20 ms spans at least one
    // step; a much shorter one could leave the difference at 0.
    clock.SleepMs(20);
    EXPECT_GT(ElapsedMs(clock.TickCount(), before), 0u);
}

TEST(Event, AutoResetIsConsumedByTheWaitThatSeesIt) {
    const std::unique_ptr<Event> made = NewEvent();
    Event& event = *made;
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.IsSet()) << "looking must not consume the signal";
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
}

TEST(Event, ManualResetStaysSetUntilReset) {
    const std::unique_ptr<Event> made = NewEvent(true);
    Event& event = *made;
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.IsSet());
}

TEST(Event, WakesAWaiterOnAnotherThread) {
    const std::unique_ptr<Event> made = NewEvent();
    Event& event = *made;
    std::thread setter([&] { event.Set(); });
    // An auto-reset signal stays until a wait takes it, so this passes whether the thread sets the
    // event before or after the wait begins.
    EXPECT_TRUE(event.Wait(-1));
    // The thread uses the event by reference, and destroying a joinable std::thread ends the
    // process, so it is joined before both go.
    setter.join();
}

TEST(SystemErrorText, GivesTheSystemsTextWithoutTheLineBreak) {
    // Codes the program reports. (Wine has no texts for the Winsock codes,
    // so they are not asked here.)
    for (uint32_t code : {win32::kAccessDenied, win32::kTimeout, win32::kServiceDoesNotExist,
                          win32::kFailedServiceControllerConnect}) {
        for (Language language : {Language::English, Language::German}) {
            const std::string text = SystemErrorText(code, language);
            // Stops the test here, because back() on an empty string is undefined.
            ASSERT_FALSE(text.empty()) << code;
            EXPECT_NE(text.back(), '\n') << code;
            EXPECT_NE(text.back(), '\r') << code;
        }
    }
    // The first letter is left out so that both "Access" and "access" match.
    EXPECT_NE(SystemErrorText(win32::kAccessDenied, Language::English).find("ccess"),
              std::string::npos);
    // The language asked for, not the thread's: both Wine and a German
    // Windows carry the German texts.
    EXPECT_NE(SystemErrorText(win32::kAccessDenied, Language::German).find("Zugriff"),
              std::string::npos);
}

TEST(SystemErrorText, IsEmptyForACodeTheSystemDoesNotKnow) {
    EXPECT_EQ(SystemErrorText(win32::ApplicationError(0x1234), Language::English), "");
}
