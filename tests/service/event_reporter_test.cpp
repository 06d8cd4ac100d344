/*
 * Checks how CNTEventReporter turns a report call into a log entry, with a recording sink in place
 * of the real log so that the tests can read back what was written. The fixture connects sink and
 * source name before each test that uses it. A report opens a source, writes one entry with its
 * strings and finished text, and closes the source again, so several tests also count the sources
 * left open. Others make the sink fail on purpose, pass handles in and out of the reporter, or
 * report from several threads at once.
 */
#include "service/event_reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/recording_event_sink.h"

namespace {
struct Reporter : ::testing::Test {
    Reporter() {
        reporter.SetSink(&sink);
        reporter.SetSourceName("Kelmont OrvelBridge");
    }
    // Declared before the reporter and therefore destroyed after it, so the pointer given to
    // SetSink stays valid for the reporter's whole life.
    RecordingEventSink sink;
    CNTEventReporter reporter;
};
}  // namespace

TEST(EventReporterDefaults, LogApplicationAndConstructorForms) {
    CNTEventReporter plain;
    EXPECT_EQ(plain.GetLogName(), "Application");
    EXPECT_EQ(plain.GetServerName(), "");
    EXPECT_EQ(plain.GetSourceName(), "");
    // The two-argument form takes server and source and leaves the log at "Application"; only the
    // third argument changes it.
    CNTEventReporter two("", "Src");
    EXPECT_EQ(two.GetLogName(), "Application");
    EXPECT_EQ(two.GetSourceName(), "Src");
    CNTEventReporter three("", "Src", "System");
    EXPECT_EQ(three.GetLogName(), "System");
}

TEST_F(Reporter, ShortFormsPassTypeIdentifierAndStrings) {
    using Strings = std::vector<std::string>;
    struct Case {
        // The overloads differ in their argument types, so a row stores a call rather than its
        // arguments. It runs inside the loop, after the sink has been cleared.
        std::function<bool()> report;
        uint16_t type;
        uint32_t id;
        Strings strings;
        std::string text;
    };
    // The bool after a number selects hexadecimal: 6666 with true becomes "00001A0A". All strings
    // are stored even if the message uses fewer: "a", "b", "c" with 0xC000020B are all kept, but
    // the text shows only "a". The message adds the final full stop itself, so "Hello" reads
    // "Hello.".
    const Case cases[] = {
        {[&] { return reporter.Report(4, 0x40000213); }, 4, 0x40000213, {},
         "Found and opened Orvel HID interface."},
        {[&] { return reporter.Report(4, 0x40000200, "Kelmont OrvelBridge"); }, 4, 0x40000200,
         {"Kelmont OrvelBridge"}, "\"Kelmont OrvelBridge\" started successfully."},
        {[&] { return reporter.Report(1, 0xC000020E, "1", "1460, t"); }, 1, 0xC000020E, {"1", "1460, t"},
         "Failed to wait for service to change to desired state, Desired State: 1, Error: 1460, t."},
        {[&] { return reporter.Report(1, 0xC000020B, "a", "b", "c"); }, 1, 0xC000020B, {"a", "b", "c"},
         "Failed to stop the service, Error: a."},
        {[&] { return reporter.Report(4, 0x40000212, 6666, false); }, 4, 0x40000212, {"6666"},
         "Listening to TCP server port 6666."},
        {[&] { return reporter.Report(1, 0xC0000211, 6666u, true); }, 1, 0xC0000211, {"00001A0A"},
         "Failed to open the TCP server port 00001A0A."},
        {[&] { return reporter.Report(1, 0xC000020E, "1", 5u, false); }, 1, 0xC000020E, {"1", "5"},
         "Failed to wait for service to change to desired state, Desired State: 1, Error: 5."},
        {[&] { return reporter.Report(2, 0x40000210, "a", "b", 255u, true); }, 2, 0x40000210,
         {"a", "b", "000000FF"}, "a."},
        {[&] { return reporter.ReportText(4, "Hello"); }, 4, 0x40000210, {"Hello"}, "Hello."},
    };
    for (const auto& c : cases) {
        sink.Clear();
        ASSERT_TRUE(c.report());
        auto entries = sink.Entries();
        ASSERT_EQ(entries.size(), 1u);
        const auto& e = entries[0].entry;
        EXPECT_EQ(entries[0].source, "Kelmont OrvelBridge");
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.category, 0);
        EXPECT_EQ(e.eventId, c.id);
        EXPECT_EQ(e.strings, c.strings);
        EXPECT_TRUE(e.rawData.empty());
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(EventReporterNumbers, HexAndSignedDecimal) {
    struct Case {
        uint32_t number;
        bool hex;
        const char* text;
    };
    // Hexadecimal is padded to eight capital digits. Decimal reads the same 32 bits as signed, so
    // anything above 2147483647 prints as negative: 0x80000000 gives "-2147483648".
    const Case cases[] = {
        {255, true, "000000FF"},       {static_cast<uint32_t>(-1), false, "-1"},
        {0, true, "00000000"},         {0, false, "0"},
        {0xFFFFFFFF, true, "FFFFFFFF"}, {0x80000000, false, "-2147483648"},
        {0xABCDEF, true, "00ABCDEF"},  {6666, false, "6666"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CNTEventReporter::FormatNumber(c.number, c.hex), c.text);
    }
}

TEST_F(Reporter, EachReportRegistersAndDeregisters) {
    ASSERT_TRUE(reporter.Report(4, 0x40000216));
    ASSERT_TRUE(reporter.Report(4, 0x40000217));
    // No registration is reused between reports: two reports make two opens and two closes, and
    // the handle is empty again afterwards.
    EXPECT_EQ(sink.opens.size(), 2u);
    EXPECT_EQ(sink.closes, 2);
    EXPECT_EQ(sink.OpenSources(), 0u);
    EXPECT_EQ(reporter.GetHandle(), platform::kNoEventSource);
    EXPECT_TRUE(reporter.Deregister()) << "nothing registered counts as success";
}

TEST_F(Reporter, FullFormCarriesCategoryRawDataAndNullStrings) {
    // The counts 2 and 3 in the call below are passed apart from the arrays and must match their
    // lengths. The null string becomes an empty one instead of being dropped, so the number of
    // strings stays 2.
    const char* strings[] = {"x", nullptr};
    const uint8_t raw[] = {1, 2, 0xFF};
    ASSERT_TRUE(reporter.Report(4, 7, 0x40000210, nullptr, 2, 3, strings, raw));
    auto e = sink.Entries().at(0).entry;
    EXPECT_EQ(e.category, 7);
    EXPECT_EQ(e.strings, (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(e.rawData, (std::vector<uint8_t>{1, 2, 0xFF}));
}

TEST_F(Reporter, FailuresReturnFalseWithTheCode) {
    // The short forms give only true or false. The full form returns a result that also carries
    // the sink's code, here 5.
    sink.FailOpen(5);
    EXPECT_FALSE(reporter.Report(4, 0x40000216));
    EXPECT_EQ(reporter.Report(4, 0, 0x40000216, nullptr, 0, 0, nullptr, nullptr).ReportedCode(), 5u);
    EXPECT_EQ(reporter.GetHandle(), platform::kNoEventSource);

    // The open failure must be cleared first, or the report would stop at opening and the write
    // failure, 112, would never be reached.
    sink.FailOpen(0);
    sink.FailWrite(112);
    EXPECT_FALSE(reporter.Report(4, 0x40000216));
    EXPECT_EQ(reporter.Report(4, 0, 0x40000216, nullptr, 0, 0, nullptr, nullptr).ReportedCode(),
              112u);
    EXPECT_EQ(sink.OpenSources(), 0u) << "a refused entry still releases the source";

    // Without a sink, a report returns false.
    CNTEventReporter unwired;
    EXPECT_FALSE(unwired.Report(4, 0x40000216));
}

TEST_F(Reporter, GermanTexts) {
    reporter.SetLanguage(platform::Language::German);
    ASSERT_TRUE(reporter.Report(4, 0x40000212, 6666, false));
    ASSERT_TRUE(reporter.Report(1, 0xC0000208, "5, Zugriff verweigert."));
    auto entries = sink.Entries();
    EXPECT_EQ(entries[0].entry.text, "TCP-Serverport 6666 geöffnet.");
    // The inserted string already ends in a full stop and the message adds its own, hence the two
    // at the end.
    EXPECT_EQ(entries[1].entry.text,
              "Löschen des Services fehlgeschlagen, ErrorCode:5, Zugriff verweigert..");
}

TEST_F(Reporter, AttachDetachAndConsoleEcho) {
    platform::EventSourceHandle first = platform::kNoEventSource;
    platform::EventSourceHandle second = platform::kNoEventSource;
    ASSERT_TRUE(sink.Open("", "a", first).ok());
    ASSERT_TRUE(sink.Open("", "b", second).ok());
    // Attaching hands over the duty to release the handle, which is why attaching the second
    // brings the two open sources down to one. Detach gives that duty back without closing, so the
    // test closes the second itself.
    reporter.Attach(first);
    EXPECT_EQ(reporter.GetHandle(), first);
    reporter.Attach(second);  // releases the first
    EXPECT_EQ(sink.OpenSources(), 1u);
    EXPECT_EQ(reporter.Detach(), second);
    EXPECT_EQ(reporter.GetHandle(), platform::kNoEventSource);
    EXPECT_EQ(sink.OpenSources(), 1u) << "a detached handle is the caller's";
    EXPECT_TRUE(sink.Close(second).ok());

    // The reporter passes the setting on, so it is read back from the sink.
    reporter.SetConsoleEcho(true);
    EXPECT_TRUE(sink.ConsoleEcho());
}

// Reports from several threads each stay one whole entry under their own
// registration.
TEST_F(Reporter, ConcurrentReportsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread has its own range, for example 2000 to 2199 for t = 2, so numbers do
                // not repeat as long as kEach is at most 1000. The result is not checked here; a
                // lost report shows in the total of 4 * 200 = 800 entries.
                reporter.Report(4, 0x40000212, static_cast<uint32_t>(t * 1000 + i), false);
            }
        });
    }
    // Joining first ensures that every report has finished before the entries are read.
    for (auto& t : threads) t.join();
    auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& w : entries) {
        ASSERT_EQ(w.entry.strings.size(), 1u);
        // The text is compared with the string in the same entry, so a mix of two threads' reports
        // would not match. The order of entries is left open.
        EXPECT_EQ(w.entry.text, "Listening to TCP server port " + w.entry.strings[0] + ".");
    }
    EXPECT_EQ(sink.OpenSources(), 0u);
}
