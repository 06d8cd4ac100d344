/*
 * Reports one event, id 0x40000212 with argument 6666, through a recording sink, and expects a
 * single entry whose text carries that port number.
 */
#include "service/event_reporter.h"

#include <gtest/gtest.h>

#include "tests/support/recording_event_sink.h"

TEST(EventReporter, ReportsThroughSink) {
    RecordingEventSink sink;
    CNTEventReporter reporter;
    reporter.SetSink(&sink);
    reporter.SetSourceName("Kelmont OrvelBridge");
    EXPECT_TRUE(reporter.Report(4, 0x40000212, 6666, false));
    auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].entry.text, "Listening to TCP server port 6666.");
}
