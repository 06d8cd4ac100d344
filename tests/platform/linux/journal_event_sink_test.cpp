/*
 * Checks how an event entry is turned into a priority, a console line, a message identifier, field
 * names and a syslog tag, and then drives a sink through Open, Write and Close. The handle that
 * Open fills in is what Write and Close take, and it stops working once closed. The sinks get a
 * socket path that does not exist, so no journal is needed. Two tests put a pipe in place of the
 * process's standard error and must restore it before they compare what the pipe received.
 */
#include "platform/linux/journal_event_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "platform/journal_message_id.h"

using platform::EventEntry;
using platform::JournalEventSink;

TEST(JournalSink, PriorityAndConsoleLine) {
    struct Case {
        uint16_t type;
        int priority;
        const char* line;
    };
    // The priorities are syslog's numbers: 3 is error, 4 is warning, 6 is informational. Type 8
    // has no word of its own and is shown as information.
    const Case cases[] = {
        {1, 3, "error 0xC0000211 Failed."},
        {2, 4, "warning 0xC0000211 Failed."},
        {4, 6, "information 0xC0000211 Failed."},
        {8, 6, "information 0xC0000211 Failed."},
    };
    for (const auto& c : cases) {
        EventEntry e;
        e.type = c.type;
        e.eventId = 0xC0000211;
        e.text = "Failed.";
        EXPECT_EQ(JournalEventSink::Priority(c.type), c.priority);
        EXPECT_EQ(JournalEventSink::ConsoleLine(e), c.line);
    }
    // The type keeps its default, which prints as information, and the short identifier is padded
    // to eight digits: 0x212 becomes 0x00000212.
    EventEntry low;
    low.eventId = 0x212;
    low.text = "x";
    EXPECT_EQ(JournalEventSink::ConsoleLine(low), "information 0x00000212 x");
}

TEST(JournalSink, MessageIdIsFixedPerIdentifier) {
    // The last eight of the 32 digits are the event identifier in lower-case hex (0xC000020E gives
    // c000020e); the 24 before them stay the same, so changing them would break stored journal
    // queries.
    EXPECT_EQ(platform::JournalMessageId(0x40000212), "8b3e5f0c9a7d41e6b2c40f1740000212");
    EXPECT_EQ(platform::JournalMessageId(0xC000020E), "8b3e5f0c9a7d41e6b2c40f17c000020e");
    EXPECT_EQ(platform::JournalMessageId(0).size(), 32u);
}

TEST(JournalSink, HandlesAndRemoteServers) {
    // A socket path that does not exist: entries go to syslog, which never
    // fails, so this runs anywhere.
    JournalEventSink sink("/nonexistent/journal/socket");
    // Starts at a value that is not kNoEventSource, so the check after the refused Open proves
    // that a failure overwrites the handle.
    platform::EventSourceHandle h = 99;
    EXPECT_EQ(sink.Open("otherhost", "src", h).ReportedCode(), 50u);
    EXPECT_EQ(h, platform::kNoEventSource);
    ASSERT_TRUE(sink.Open("", "src", h).ok());
    ASSERT_NE(h, platform::kNoEventSource);
    EventEntry e;
    e.eventId = 0x40000216;
    e.text = "Client connection established.";
    EXPECT_TRUE(sink.Write(h, e).ok());
    EXPECT_TRUE(sink.Close(h).ok());
    // A closed handle is not accepted again, neither by a second Close nor by a Write.
    EXPECT_FALSE(sink.Close(h).ok());
    EXPECT_EQ(sink.Write(h, e).ReportedCode(), 6u);
}

// In the foreground modes each entry is one line on standard error.
TEST(JournalSink, ConsoleEchoWritesOneLinePerEntry) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int savedErr = dup(STDERR_FILENO);
    ASSERT_GE(savedErr, 0);
    dup2(pipeFds[1], STDERR_FILENO);
    {
        JournalEventSink sink("/nonexistent/journal/socket");
        platform::EventSourceHandle h = platform::kNoEventSource;
        EXPECT_TRUE(sink.Open("", "src", h).ok());
        EventEntry e;
        e.type = 1;
        e.eventId = 0xC0000211;
        e.text = "Failed to open the TCP server port 6666.";
        sink.Write(h, e);  // echo off: nothing on stderr
        sink.SetConsoleEcho(true);
        sink.Write(h, e);
        e.type = 4;
        e.eventId = 0x40000217;
        e.text = "Client connection closed.";
        sink.Write(h, e);
        sink.Close(h);
    }
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    // The read loop below ends only when no write end of the pipe is open: the dup2 above released
    // the one on standard error, and this closes the other.
    close(pipeFds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    EXPECT_EQ(out,
              "error 0xC0000211 Failed to open the TCP server port 6666.\n"
              "information 0x40000217 Client connection closed.\n");
}

TEST(JournalSink, InsertFieldsSpelledOut) {
    EXPECT_EQ(platform::JournalInsertField(1), "ORVEL_STRING_ONE");
    EXPECT_EQ(platform::JournalInsertField(2), "ORVEL_STRING_TWO");
    EXPECT_EQ(platform::JournalInsertField(9), "ORVEL_STRING_NINE");
    // 0 and 10 lie just outside the positions that have a name.
    EXPECT_EQ(platform::JournalInsertField(0), "");
    EXPECT_EQ(platform::JournalInsertField(10), "");
}

TEST(JournalSink, SyslogTagHasNoBlanks) {
    EXPECT_EQ(JournalEventSink::SyslogTag("Kelmont OrvelBridge"), "Kelmont-OrvelBridge");
    // Blanks at the ends are dropped and a run of spaces or tabs inside becomes one dash; a name
    // of blanks alone falls back to a fixed tag.
    EXPECT_EQ(JournalEventSink::SyslogTag("  a  b\tc "), "a-b-c");
    EXPECT_EQ(JournalEventSink::SyslogTag("x_y.z-1"), "x_y.z-1");
    EXPECT_EQ(JournalEventSink::SyslogTag(" "), "orvelbridge");
}

// Standard error on a pipe nobody reads (a stalled terminal, "| less" left
// alone): writing an event must not wait for the reader, and the lines it
// could not take are counted once the stream takes lines again.
TEST(JournalSink, StalledStandardErrorNeverBlocks) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int savedErr = dup(STDERR_FILENO);
    ASSERT_GE(savedErr, 0);
    dup2(pipeFds[1], STDERR_FILENO);
    // Fill the pipe.
    const int filler = fcntl(pipeFds[1], F_GETFL);
    // Non-blocking only while filling, so that the loop stops at a full pipe. The flag is shared
    // with the duplicate on standard error, so it is taken off again to let an ordinary write
    // there block.
    fcntl(pipeFds[1], F_SETFL, filler | O_NONBLOCK);
    const std::string block(4096, 'x');
    size_t filled = 0;
    while (write(pipeFds[1], block.data(), block.size()) > 0) filled += block.size();
    fcntl(pipeFds[1], F_SETFL, filler);

    JournalEventSink sink("/nonexistent/journal/socket");
    platform::EventSourceHandle h = platform::kNoEventSource;
    EXPECT_TRUE(sink.Open("", "src", h).ok());  // stderr is redirected: no early return
    sink.SetConsoleEcho(true);
    EventEntry e;
    e.eventId = 0x40000216;
    e.text = "Client connection established.";
    // Runs on its own thread so that a blocked write shows up as a timeout below instead of
    // hanging the test.
    auto written = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) sink.Write(h, e);
    });
    const bool prompt = written.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "a write to standard error waited for its reader";

    // Let the stream take lines again.
    std::string out;
    char buffer[4096];
    const int flags = fcntl(pipeFds[0], F_GETFL);
    // Write ends are still open here, so a blocking read of the emptied pipe would never return.
    fcntl(pipeFds[0], F_SETFL, flags | O_NONBLOCK);
    auto drain = [&] {
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    };
    // Making room also releases a writer that is stuck, so the wait after it can finish; the
    // filler and anything written late are then thrown away.
    drain();
    written.wait();
    out.clear();
    drain();
    e.eventId = 0x40000217;
    e.text = "Client connection closed.";
    // The first write that gets through reports the three lost lines ahead of its own.
    sink.Write(h, e);
    drain();
    sink.Close(h);
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    close(pipeFds[1]);
    close(pipeFds[0]);
    // If the writer did block, its lines may have reached the pipe after all and the count would
    // differ.
    if (prompt) {
        EXPECT_EQ(out,
                  "(3 event lines not shown: standard error did not take them)\n"
                  "information 0x40000217 Client connection closed.\n");
    }
    EXPECT_GT(filled, 0u);
}
