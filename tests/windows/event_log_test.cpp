// The event log sink: what reaches RegisterEventSourceW, ReportEventW and
// DeregisterEventSource (recorded, since Wine keeps no entries to read
// back), that the real calls accept an entry, and the console echo.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32_error.h"
#include "platform/windows/event_log_sink.h"
#include "platform/windows/module_texts.h"
#include "platform/windows/wide_text.h"
#include "resources/message_table.h"

using namespace platform;
using platform::windows::EventLogApi;
using platform::windows::EventLogSink;

namespace {

struct ReportCall {
    HANDLE source;
    WORD type;
    WORD category;
    DWORD eventId;
    std::vector<std::wstring> strings;
    std::vector<uint8_t> raw;
};

// Accepts each call and keeps its arguments in call order. Only Register can be made to fail,
// through refuse, which has to be set before the sink opens its source.
class RecordingApi final : public EventLogApi {
public:
    HANDLE Register(const wchar_t* serverName, const wchar_t* sourceName) override {
        // A null server name means the local machine to Windows. It is recorded as a marker, since
        // a std::wstring cannot be built from a null pointer.
        servers.push_back(serverName == nullptr ? L"<local>" : serverName);
        sources.push_back(sourceName);
        if (refuse) {
            // The refusal is reported as Windows does it, with a null handle and the reason in the
            // thread's last error, where the sink has to pick it up.
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // The name was added just before, so the first source gets 0x1001 and the second 0x1002:
        // never null, and different for each source.
        return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000 + sources.size()));
    }
    bool Report(HANDLE source, WORD type, WORD category, DWORD eventId, WORD stringCount,
                DWORD rawDataSize, const wchar_t** strings, void* rawData) override {
        ReportCall call{source, type, category, eventId, {}, {}};
        // The strings are copied because the caller's pointers need to hold only for the length of
        // the call, while the tests compare them later.
        for (WORD i = 0; i < stringCount; ++i) call.strings.push_back(strings[i]);
        const auto* raw = static_cast<const uint8_t*>(rawData);
        // Without raw data the pointer may be null, so it is used only when a size is given.
        if (rawDataSize != 0) call.raw.assign(raw, raw + rawDataSize);
        reports.push_back(call);
        return true;
    }
    bool Deregister(HANDLE source) override {
        deregistered.push_back(source);
        return true;
    }

    bool refuse = false;
    std::vector<std::wstring> servers, sources;
    std::vector<ReportCall> reports;
    std::vector<HANDLE> deregistered;
};

// Leaves category and rawData as EventEntry sets them up; a test that needs them fills them in
// afterwards.
EventEntry Entry(uint16_t type, uint32_t id, std::vector<std::string> strings, std::string text) {
    EventEntry e;
    e.type = type;
    e.eventId = id;
    e.strings = std::move(strings);
    e.text = std::move(text);
    return e;
}

}  // namespace

TEST(EventLogSink, PassesTypeIdentifierAndStringsAsTheyAre) {
    RecordingApi api;
    EventLogSink sink(api);
    EventSourceHandle h = kNoEventSource;
    ASSERT_TRUE(sink.Open("", "Kelmont OrvelBridge", h).ok());
    ASSERT_NE(h, kNoEventSource);
    ASSERT_EQ(api.sources, std::vector<std::wstring>{L"Kelmont OrvelBridge"});
    EXPECT_EQ(api.servers, std::vector<std::wstring>{L"<local>"}) << "empty server: the local log";

    EventEntry started = Entry(kEventTypeInformation, 0x40000200, {"Kelmont OrvelBridge"}, "");
    EventEntry failed = Entry(kEventTypeError, 0xC0000211, {"6666"}, "");
    EventEntry none = Entry(kEventTypeInformation, 0x40000213, {}, "");
    // The two bytes C3 BC are one character in UTF-8 and must reach the system as the single wide
    // character U+00FC.
    EventEntry german = Entry(kEventTypeError, 0xC000020E, {"1", "5, Zugriff verweigert \xC3\xBC"}, "");
    german.category = 3;
    german.rawData = {0x00, 0x01, 0xFF};
    for (const auto* e : {&started, &failed, &none, &german}) ASSERT_TRUE(sink.Write(h, *e).ok());

    ASSERT_EQ(api.reports.size(), 4u);
    EXPECT_EQ(api.reports[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(api.reports[0].eventId, 0x40000200u);
    EXPECT_EQ(api.reports[0].strings, std::vector<std::wstring>{L"Kelmont OrvelBridge"});
    EXPECT_EQ(api.reports[1].type, EVENTLOG_ERROR_TYPE);
    // The whole 32-bit identifier has to arrive, upper bits included: cut to its low 16 bits it
    // would be 0x0211 and would no longer name the same message.
    EXPECT_EQ(api.reports[1].eventId, 0xC0000211u);
    EXPECT_EQ(api.reports[1].strings, std::vector<std::wstring>{L"6666"});
    // An entry without strings must be reported with a count of 0, not with one empty string.
    EXPECT_TRUE(api.reports[2].strings.empty());
    EXPECT_EQ(api.reports[3].category, 3);
    EXPECT_EQ(api.reports[3].strings,
              (std::vector<std::wstring>{L"1", L"5, Zugriff verweigert \u00FC"}));
    EXPECT_EQ(api.reports[3].raw, (std::vector<uint8_t>{0x00, 0x01, 0xFF}));
    for (const auto& r : api.reports) EXPECT_EQ(r.source, api.reports[0].source);

    EXPECT_TRUE(sink.Close(h).ok());
    EXPECT_EQ(api.deregistered.size(), 1u);
    EXPECT_FALSE(sink.Close(h).ok()) << "a closed handle is not open any more";
    // The closed handle has to be refused by the sink itself: the recording object would accept
    // the call, and the count below would then be 5 instead of 4.
    EXPECT_EQ(sink.Write(h, started).ReportedCode(), win32::kInvalidHandle);
    EXPECT_EQ(api.reports.size(), 4u);
}

TEST(EventLogSink, TheViewerRendersTheRecordedEntryAsTheProgramDoes) {
    // What the Event Viewer shows is the message file's text with the
    // entry's strings inserted; it must be the text the program renders
    // (journal, console) for the same entry, in both languages.
    RecordingApi api;
    EventLogSink sink(api);
    EventSourceHandle h = kNoEventSource;
    ASSERT_TRUE(sink.Open("", "Kelmont OrvelBridge", h).ok());
    // The literal with \xBC is split before "berschreitung" because a hex escape takes in every
    // hex digit that follows, and b and e are hex digits.
    const std::vector<EventEntry> entries = {
        Entry(kEventTypeInformation, 0x40000200, {"Kelmont OrvelBridge"}, ""),
        Entry(kEventTypeInformation, 0x40000212, {"6666"}, ""),
        Entry(kEventTypeError, 0xC000020E, {"1", "1460, Zeit\xC3\xBC" "berschreitung."}, ""),
        Entry(kEventTypeInformation, 0x40000216, {}, ""),
        // A signal alarm: a warning with the value seen and the one expected.
        Entry(kEventTypeWarning, 0x80000242, {"1234", "D3??"}, ""),
        Entry(kEventTypeInformation, 0x40000252, {"D3A3", "D3??"}, ""),
        Entry(kEventTypeWarning, 0x80000260, {"pi", "\"D3X?,10,5\""}, ""),
        // The broker's events: its URL and the reason.
        Entry(kEventTypeInformation, 0x40000270, {"mqtts://broker.example:8883"}, ""),
        Entry(kEventTypeWarning, 0x80000272, {"mqtt://192.0.2.1:1883", "Connection Refused: not authorised."}, ""),
    };
    for (const auto& e : entries) ASSERT_TRUE(sink.Write(h, e).ok());
    ASSERT_EQ(api.reports.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        std::vector<std::string> strings;
        // The recorded wide strings go back to UTF-8, so the text is built from what the sink
        // really passed on and not from the entry itself.
        for (const auto& w : api.reports[i].strings) strings.push_back(platform::windows::Narrow(w));
        for (Language language : {Language::English, Language::German}) {
            std::string shown;
            // A null name gives the module of the running program, so the test program must carry
            // the message table as a resource.
            ASSERT_TRUE(platform::windows::FormatModuleMessage(
                GetModuleHandleW(nullptr), api.reports[i].eventId, language, strings, &shown));
            EXPECT_EQ(shown, resources::RenderEvent(entries[i].eventId, language, entries[i].strings))
                << std::hex << entries[i].eventId;
        }
        // The type passed beside the identifier must agree with the one derived from it;
        // 0x80000242, for example, has to come out as a warning.
        EXPECT_EQ(api.reports[i].type, resources::EventTypeForId(api.reports[i].eventId));
    }
}

TEST(EventLogSink, ARefusedSourceGivesNoHandleAndTheSystemsCode) {
    RecordingApi api;
    api.refuse = true;
    EventLogSink sink(api);
    // Starts from a value that is not kNoEventSource, so the check below shows that a failed Open
    // resets the handle.
    EventSourceHandle h = 99;
    EXPECT_EQ(sink.Open("", "Kelmont OrvelBridge", h).ReportedCode(), win32::kAccessDenied);
    EXPECT_EQ(h, kNoEventSource);
}

TEST(EventLogSink, SourcesLeftOpenAreDeregisteredWithTheSink) {
    RecordingApi api;
    {
        EventLogSink sink(api);
        EventSourceHandle a = kNoEventSource;
        EventSourceHandle b = kNoEventSource;
        ASSERT_TRUE(sink.Open("", "a", a).ok());
        ASSERT_TRUE(sink.Open("", "b", b).ok());
    }
    // The inner block has ended the sink without any Close, so both handles can only have come
    // from its destructor.
    EXPECT_EQ(api.deregistered.size(), 2u);
}

TEST(EventLogSink, TheSystemsEventLogAcceptsAnEntry) {
    // Built without an API object, the sink uses the system's own calls here; the test can only
    // see that they succeed.
    EventLogSink sink;
    EventSourceHandle h = kNoEventSource;
    const platform::Status opened = sink.Open("", "Kelmont OrvelBridge", h);
    ASSERT_TRUE(opened.ok()) << opened.ToString();
    const platform::Status written =
        sink.Write(h, Entry(kEventTypeInformation, 0x40000212, {"6666"}, ""));
    EXPECT_TRUE(written.ok()) << written.ToString();
    EXPECT_TRUE(sink.Close(h).ok());
}

TEST(EventLogSink, EchoesOneLineWithoutCarriageReturnToStandardError) {
    // Standard error goes to a file for the time of the test.
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameW(dir, L"orv", 0, file), 0u);
    // GetTempFileNameW with 0 as its number has already created the file, so CREATE_ALWAYS is
    // needed to open it again.
    HANDLE out = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    // The old handle is kept to be put back before the results are checked, so that failure
    // messages reach the real standard error.
    HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, out);

    RecordingApi api;
    EventLogSink sink(api);
    EventSourceHandle h = kNoEventSource;
    EXPECT_TRUE(sink.Open("", "Kelmont OrvelBridge", h).ok());  // stderr is redirected: no early return
    // Written before the echo is switched on: "quiet" must be missing from the file.
    sink.Write(h, Entry(kEventTypeInformation, 0x40000216, {}, "quiet"));
    sink.SetConsoleEcho(true);
    sink.Write(h, Entry(kEventTypeError, 0xC0000211, {"6666"}, "Failed to open the TCP server port 6666."));
    sink.Write(h, Entry(kEventTypeInformation, 0x40000212, {"6666"}, "TCP-Serverport 6666 ge\xC3\xB6" "ffnet."));

    SetStdHandle(STD_ERROR_HANDLE, saved);
    char buffer[512] = {};
    DWORD n = 0;
    // Writing through this handle moved its file pointer past the echoed lines, so it goes back to
    // the start before reading.
    SetFilePointer(out, 0, nullptr, FILE_BEGIN);
    ReadFile(out, buffer, sizeof buffer - 1, &n, nullptr);
    CloseHandle(out);
    DeleteFileW(file);
    // Using the byte count n keeps stray zero bytes visible in the comparison, and n stays 0 if
    // the read fails.
    EXPECT_EQ(std::string(buffer, n),
              "error 0xC0000211 Failed to open the TCP server port 6666.\n"
              "information 0x40000212 TCP-Serverport 6666 ge\xC3\xB6" "ffnet.\n");
}
