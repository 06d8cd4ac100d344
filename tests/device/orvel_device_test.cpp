#include "device/orvel_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_hid.h"
#include "tests/support/emulator.h"
#include "tests/support/fake_hid.h"
#include "tests/support/new_event.h"
#include "tests/support/thread_count.h"
#include "tests/support/watcher_wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr uint16_t kVid = OrvelDevice::kVendorId;
constexpr uint16_t kPid = OrvelDevice::kProductId;
const std::string kPath = "/dev/hidraw0";

std::vector<Bytes> Drain(listCS<ByteBuffer>& queue) {
    std::vector<Bytes> out;
    queue.Lock();
    for (const ByteBuffer& b : queue) {
        out.emplace_back(reinterpret_cast<const uint8_t*>(b.GetData()),
                         reinterpret_cast<const uint8_t*>(b.GetData()) + b.GetSize());
    }
    queue.clear();
    queue.Unlock();
    return out;
}

size_t Size(listCS<ByteBuffer>& queue) {
    queue.Lock();
    const size_t n = queue.size();
    queue.Unlock();
    return n;
}

// Polls a condition that another thread makes true; fails after 5 s.
template <typename F>
bool Eventually(F&& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

struct Fixture {
    explicit Fixture(hid::ReportLengths lengths = {10, 0, 16}) {
        fake.Add(kPath, kVid, kPid, lengths);
    }
    FakeHid fake;
    listCS<ByteBuffer> groups;
    listCS<ByteBuffer> status;
};

TEST(OrvelDevice, EntriesHaveFixedLengthsWhateverTheReportLength) {
    struct Case {
        uint16_t inputLength;
        Bytes group;
        Bytes expectedGroup;
        Bytes statusReport;
        Bytes expectedStatus;
    };
    const Case cases[] = {
        {10,
         {1, 0xD3, 0xA3, 0xE5, 0x55, 0x6E, 0x4C, 0xD3, 0x01, 0x30},
         {0xD3, 0xA3, 0xE5, 0x55, 0x6E, 0x4C, 0xD3, 0x01, 0x30},
         {2, 0x10, 0x20, 0x30, 0x03, 0x6B},
         {0x10, 0x20, 0x30, 0x03, 0x6B}},
        // A long report: the payload is cut at 9 and 5 bytes.
        {64,
         {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE},
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {2, 1, 2, 3, 4, 5, 0xEE, 0xEE},
         {1, 2, 3, 4, 5}},
        // A report shorter than its payload: what the device did not send reads 0.
        {6,
         {1, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE},
         {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0, 0, 0, 0},
         {2, 9, 8},
         {9, 8, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputLength);
        Fixture f({c.inputLength, 0, 16});
        OrvelDevice device(f.fake);
        device.AttachQueues(&f.groups, &f.status);
        ASSERT_TRUE(device.Open());
        f.fake.Feed(kPath, c.group);
        f.fake.Feed(kPath, {3, 1, 2, 3, 4, 5, 6, 7, 8, 9});  // another ID: ignored
        f.fake.Feed(kPath, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        f.fake.Feed(kPath, c.statusReport);
        ASSERT_TRUE(Eventually([&] { return Size(f.status) == 1; }));
        EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
        EXPECT_EQ(Drain(f.groups), std::vector<Bytes>{c.expectedGroup});
        EXPECT_EQ(Drain(f.status), std::vector<Bytes>{c.expectedStatus});
    }
}

TEST(OrvelDevice, FeatureCommandsSendTheirPayloads) {
    Fixture f({10, 0, 16});
    OrvelDevice device(f.fake);
    ASSERT_TRUE(device.Open());
    struct Case {
        const char* what;
        std::function<bool()> command;
        Bytes head;  // the first bytes sent; the rest of the 16 are 0
    };
    const Case cases[] = {
        {"report 3 low byte first", [&] { return device.SetValueWord(0x1234); }, {3, 0x34, 0x12}},
        {"flag on sends 2", [&] { return device.SetOnOffFlag(true); }, {6, 2, 0}},
        {"flag off sends 0", [&] { return device.SetOnOffFlag(false); }, {6, 0, 0}},
        {"report 12 byte", [&] { return device.SetModeByte(0xAB); }, {12, 0xAB, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.command());
        Bytes expected(16, 0);
        std::copy(c.head.begin(), c.head.end(), expected.begin());
        const auto calls = f.fake.FeatureCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.back().set);
        EXPECT_EQ(calls.back().bytes, expected);
    }

    f.fake.With(kPath, [](FakeHid::Device& d) { d.featureAnswers[3] = {3, 0xCD, 0xAB, 0x77}; });
    EXPECT_EQ(device.GetValueWord(), 0xABCD);
    Bytes asked(16, 0);
    asked[0] = 3;
    EXPECT_EQ(f.fake.FeatureCalls().back().bytes, asked);

    // A refused exchange: false, or 0 for the reading commands.
    f.fake.With(kPath, [](FakeHid::Device& d) { d.refuseFeatures = true; });
    EXPECT_FALSE(device.SetValueWord(1));
    EXPECT_EQ(device.GetValueWord(), 0);
    EXPECT_EQ(device.GetOptionWord(), 0u);

    device.Close();
    const size_t before = f.fake.FeatureCalls().size();
    EXPECT_FALSE(device.SetOnOffFlag(true));
    EXPECT_EQ(device.GetOptionWord(), 0u);
    EXPECT_EQ(f.fake.FeatureCalls().size(), before);
}

TEST(OrvelDevice, ShortFeatureReportsFailWithoutAskingTheDevice) {
    struct Case {
        uint16_t featureLength;
        bool option;  // GetOptionWord may ask
        bool report3;
        bool flags;  // reports 6 and 12
    };
    const Case cases[] = {
        {15, false, true, true},  {3, false, true, true},   {2, false, false, true},
        {1, false, false, false}, {0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.featureLength);
        Fixture f({10, 0, c.featureLength});
        OrvelDevice device(f.fake);
        ASSERT_TRUE(device.Open());
        device.GetOptionWord();
        EXPECT_EQ(f.fake.FeatureCalls().size(), c.option ? 1u : 0u);
        const size_t before3 = f.fake.FeatureCalls().size();
        EXPECT_EQ(device.SetValueWord(7), c.report3);
        device.GetValueWord();
        EXPECT_EQ(f.fake.FeatureCalls().size() - before3, c.report3 ? 2u : 0u);
        const size_t beforeFlags = f.fake.FeatureCalls().size();
        EXPECT_EQ(device.SetOnOffFlag(true), c.flags);
        EXPECT_EQ(device.SetModeByte(1), c.flags);
        EXPECT_EQ(f.fake.FeatureCalls().size() - beforeFlags, c.flags ? 2u : 0u);
    }
}

TEST(OrvelDevice, OptionWordUnmasking) {
    struct Case {
        const char* what;
        Bytes report;
        uint32_t expected;
    };
    Bytes edge(20, 0);
    edge[0] = 10;
    for (int i = 1; i <= 10; ++i) edge[i] = static_cast<uint8_t>(0x40 + i);
    edge[11] = edge[12] = edge[14] = edge[15] = 0x5C;
    edge[13] = 0x5D;  // differs from byte 15 in bit 0 only
    edge[16] = 0xFF;  // bytes after 15 play no part
    edge[17] = 0x12;
    edge[19] = 0x80;
    Bytes masked(16, 0);
    masked[0] = 10;
    const uint8_t m = 0xA7;
    const uint32_t word = 0xDEADBEEF;
    for (int i = 0; i < 4; ++i)
        masked[11 + i] = static_cast<uint8_t>(((word >> (8 * i)) & 0xFF) ^ m);
    masked[15] = m;
    Bytes unmasked(16, 0);
    unmasked[0] = 10;
    unmasked[11] = 0x78;
    unmasked[12] = 0x56;
    unmasked[13] = 0x34;
    unmasked[14] = 0x12;
    const Case cases[] = {
        {"bytes equal to the mask unmask to 0", edge, 0x00010000},
        {"masked word", masked, word},
        {"mask 0", unmasked, 0x12345678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f({10, 0, static_cast<uint16_t>(c.report.size())});
        f.fake.With(kPath, [&](FakeHid::Device& d) { d.featureAnswers[10] = c.report; });
        OrvelDevice device(f.fake);
        ASSERT_TRUE(device.Open());
        EXPECT_EQ(device.GetOptionWord(), c.expected);
    }
}

TEST(OrvelDevice, ReaderStartsOnlyWithBothQueuesAndOnlyOnce) {
    Fixture f;
    OrvelDevice device(f.fake);
    ASSERT_TRUE(device.Open());  // no queues: open, but no reader
    EXPECT_TRUE(device.IsOpen());
    EXPECT_FALSE(device.HasReader());
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(f.fake.Reads(), 0u);
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);

    device.AttachQueues(&f.groups, nullptr);
    ASSERT_TRUE(device.Open());
    EXPECT_FALSE(device.HasReader());
    device.Close();

    // Records left from earlier are cleared by an Open that starts a reader.
    f.groups.push_back(ByteBuffer(9));
    f.status.push_back(ByteBuffer(5));
    device.AttachQueues(&f.groups, &f.status);
    const size_t threads = ThreadCount();
    const size_t opens = f.fake.Opened().size();
    ASSERT_TRUE(device.Open());
    EXPECT_TRUE(device.HasReader());
    EXPECT_EQ(Size(f.groups), 0u);
    EXPECT_EQ(Size(f.status), 0u);
    EXPECT_EQ(ThreadCount(), threads + 1);
    EXPECT_FALSE(device.Open());
    EXPECT_FALSE(device.Open(kPath));
    EXPECT_EQ(ThreadCount(), threads + 1);
    EXPECT_EQ(f.fake.Opened().size(), opens + 1);

    ASSERT_TRUE(f.fake.WaitForReads(3));
    EXPECT_EQ(f.fake.LastReadTimeout(), OrvelDevice::kReadTimeoutMs);
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
    if (emulator::Active()) {
        // qemu-user lets the join return before the emulated thread's host
        // thread has left /proc/self/task; it still has to leave.
        EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads; })) << ThreadCount();
    } else {
        EXPECT_EQ(ThreadCount(), threads);
    }
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kWrongState);

    // Close detached the queues: the next Open starts no reader.
    ASSERT_TRUE(device.Open());
    EXPECT_FALSE(device.HasReader());
}

TEST(OrvelDevice, NoInputReportMeansNoReadLoop) {
    Fixture f({0, 0, 16});
    OrvelDevice device(f.fake);
    device.AttachQueues(&f.groups, &f.status);
    const size_t threads = ThreadCount();
    ASSERT_TRUE(device.Open());
    // The reader ends at once instead of spinning on reads of nothing.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads; }));
    EXPECT_EQ(f.fake.Reads(), 0u);
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
}

TEST(OrvelDevice, RemovalEndsTheReaderAndKeepsWhatWasQueued) {
    Fixture f;
    OrvelDevice device(f.fake);
    device.AttachQueues(&f.groups, &f.status);
    ASSERT_TRUE(device.Open());
    f.fake.Feed(kPath, {1, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    f.fake.Feed(kPath, {2, 1, 2, 3, 4, 5});
    ASSERT_TRUE(Eventually([&] { return Size(f.status) == 1; }));
    f.fake.Remove(kPath);
    const size_t reads = f.fake.Reads();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(f.fake.Reads(), reads);  // no more reads after the failure

    // Open-stopped: still open, so an arrival does not reopen it.
    EXPECT_TRUE(device.IsOpen());
    device.OpenIfClosed(kPath);
    EXPECT_EQ(f.fake.Opened().size(), 1u);
    EXPECT_FALSE(device.SetOnOffFlag(true));
    EXPECT_EQ(Size(f.groups), 1u);
    EXPECT_EQ(Size(f.status), 1u);

    device.CloseIfPath(kPath);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(Size(f.groups), 1u);
    EXPECT_EQ(Size(f.status), 1u);
}

TEST(OrvelDevice, CloseIfPathComparesExactly) {
    Fixture f;
    f.fake.Add("/dev/hidrawX", kVid, kPid);
    OrvelDevice device(f.fake);
    ASSERT_TRUE(device.Open("/dev/hidrawX"));
    for (const char* other :
         {"/dev/HIDRAWX", "/dev/hidrawx", "/dev/hidrawX ", "/dev/hidraw0", ""}) {
        device.CloseIfPath(other);
        EXPECT_TRUE(device.IsOpen()) << other;
    }
    device.CloseIfPath("/dev/hidrawX");
    EXPECT_FALSE(device.IsOpen());
    // Closed: OpenIfClosed opens the given interface; open: it does nothing.
    device.OpenIfClosed(kPath);
    EXPECT_EQ(device.GetDevicePath(), kPath);
    device.OpenIfClosed("/dev/hidrawX");
    EXPECT_EQ(device.GetDevicePath(), kPath);
}

// The consumer takes everything waiting when woken, so only a record that
// finds its queue empty needs to wake it.
TEST(OrvelDevice, ReaderSetsTheAppendEventWhenAQueueTurnsNonEmpty) {
    Fixture f;
    const std::unique_ptr<Event> appendedEvent = NewEvent();
    Event& appended = *appendedEvent;
    OrvelDevice device(f.fake);
    device.SetAppendEvent(&appended);
    device.AttachQueues(&f.groups, &f.status);
    ASSERT_TRUE(device.Open());
    EXPECT_FALSE(appended.Wait(60));  // nothing appended yet
    f.fake.Feed(kPath, {3, 0});       // ignored: no wake-up either
    EXPECT_FALSE(appended.Wait(60));
    f.fake.Feed(kPath, {2, 1, 2, 3, 4, 5});
    EXPECT_TRUE(appended.Wait(5000));
    EXPECT_EQ(Size(f.status), 1u);

    // Not taken yet: more records join without a signal.
    f.fake.Feed(kPath, {2, 6, 7, 8, 9, 10});
    f.fake.Feed(kPath, {2, 11, 12, 13, 14, 15});
    ASSERT_TRUE(Eventually([&] { return Size(f.status) == 3; }));
    EXPECT_FALSE(appended.IsSet());
    // The other queue is empty: its first record signals.
    f.fake.Feed(kPath, {1, 0xD3, 0xA3, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(appended.Wait(5000));
    // Taken: the next record signals again.
    Drain(f.status);
    f.fake.Feed(kPath, {2, 1, 2, 3, 4, 5});
    EXPECT_TRUE(appended.Wait(5000));
    EXPECT_EQ(Size(f.status), 1u);
}

// Records handed back by the consumer are filled again by the reader: each
// comes out with exactly the bytes and the length of its new report,
// whatever the node held before.
TEST(OrvelDevice, RecycledRecordsCarryOnlyTheirNewReport) {
    Fixture f;
    OrvelDevice device(f.fake);
    std::list<ByteBuffer> used;
    for (int size : {9, 5, 20, 0, 1}) used.emplace_back(size, std::string(20, '\xEE').data());
    device.Recycle(used);
    EXPECT_TRUE(used.empty());
    device.AttachQueues(&f.groups, &f.status);
    ASSERT_TRUE(device.Open());
    const Bytes group{0xD3, 0xA3, 0xE5, 0x55, 0x6E, 0x4C, 0xD3, 0x01, 0x30};
    const Bytes status{0x10, 0x20, 0x30, 0x03, 0x6B};
    for (int i = 0; i < 4; ++i) {
        // Sized first: MinGW's g++ 12 warns falsely on inserting into a one-byte vector.
        Bytes report(1 + group.size());
        report[0] = 1;
        std::copy(group.begin(), group.end(), report.begin() + 1);
        report[1] = static_cast<uint8_t>(i);
        f.fake.Feed(kPath, report);
        f.fake.Feed(kPath, {2, 0x10, 0x20, 0x30, 0x03, 0x6B});
    }
    ASSERT_TRUE(Eventually([&] { return Size(f.status) == 4; }));
    EXPECT_EQ(Drain(f.status), std::vector<Bytes>(4, status));
    const auto groups = Drain(f.groups);
    ASSERT_EQ(groups.size(), 4u);
    for (size_t i = 0; i < groups.size(); ++i) {
        Bytes expected = group;
        expected[0] = static_cast<uint8_t>(i);
        EXPECT_EQ(groups[i], expected) << i;
    }

    // Past its bound the device takes nothing back: the caller frees it.
    std::list<ByteBuffer> many(OrvelDevice::kMaxSpareRecords + 1);
    device.Recycle(many);
    EXPECT_TRUE(many.empty());
    std::list<ByteBuffer> more(3);
    device.Recycle(more);
    EXPECT_EQ(more.size(), 3u);
}

// Nobody takes the records (a client that stopped reading): each queue stops
// at its bound, and every record past it is counted, not kept.
TEST(OrvelDevice, FullQueuesDropAndCountRecords) {
    Fixture f;
    OrvelDevice device(f.fake);
    device.AttachQueues(&f.groups, &f.status);
    ASSERT_TRUE(device.Open());
    constexpr size_t kOver = 40;
    for (size_t i = 0; i < OrvelDevice::kMaxQueuedRecords + kOver; ++i)
        f.fake.Feed(kPath, {1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0});
    f.fake.Feed(kPath, {2, 1, 2, 3, 4, 5});  // the other queue still has room
    ASSERT_TRUE(Eventually([&] { return Size(f.status) == 1; }));
    EXPECT_EQ(device.DroppedRecords(), kOver);
    const auto groups = Drain(f.groups);
    ASSERT_EQ(groups.size(), OrvelDevice::kMaxQueuedRecords);
    EXPECT_EQ(groups.back()[1], static_cast<uint8_t>(OrvelDevice::kMaxQueuedRecords - 1));  // the oldest kept
    f.fake.Feed(kPath, {1, 9, 9, 9, 9, 9, 9, 9, 9, 9});  // room again
    ASSERT_TRUE(Eventually([&] { return Size(f.groups) == 1; }));
    EXPECT_EQ(device.DroppedRecords(), kOver);
}

// The alarms watch the air, not the client: the tap sees every group, those
// a full queue drops included, and no status report.
TEST(OrvelDevice, TheGroupTapSeesEveryGroupEvenWhenTheQueueDropsIt) {
    struct Counting final : OrvelDevice::GroupTap {
        void OnGroup(const uint8_t* entry) override {
            ++seen;
            last = entry[8];
        }
        std::atomic<size_t> seen{0};
        std::atomic<uint8_t> last{0};
    } tap;
    Fixture f;
    OrvelDevice device(f.fake);
    device.AttachQueues(&f.groups, &f.status);
    device.SetGroupTap(&tap);
    ASSERT_TRUE(device.Open());
    constexpr size_t kOver = 5;
    for (size_t i = 0; i < OrvelDevice::kMaxQueuedRecords + kOver; ++i)
        f.fake.Feed(kPath, {1, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)});
    f.fake.Feed(kPath, {2, 1, 2, 3, 4, 5});
    ASSERT_TRUE(Eventually([&] { return Size(f.status) == 1; }));
    EXPECT_EQ(tap.seen.load(), OrvelDevice::kMaxQueuedRecords + kOver);
    EXPECT_EQ(tap.last.load(), static_cast<uint8_t>(OrvelDevice::kMaxQueuedRecords + kOver - 1));
    EXPECT_EQ(device.DroppedRecords(), kOver);
    device.Close();
}

// The server thread issues commands while the notification thread closes and
// reopens; ThreadSanitizer checks that the calls take turns.
TEST(OrvelDevice, CallsFromTwoThreadsTakeTurns) {
    Fixture f;
    f.fake.With(kPath, [](FakeHid::Device& d) { d.featureAnswers[10] = Bytes(16, 0); });
    OrvelDevice device(f.fake);
    device.AttachQueues(&f.groups, &f.status);
    ASSERT_TRUE(device.Open());
    std::atomic<bool> done{false};
    std::thread server([&] {
        while (!done) {
            device.SetValueWord(1);
            device.GetOptionWord();
            device.IsOpen();
            device.GetFeatureReportLength();
        }
    });
    for (int i = 0; i < 50; ++i) {
        device.CloseIfPath(kPath);
        device.OpenIfClosed(kPath);
        f.fake.Feed(kPath, {1, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    }
    done = true;
    server.join();
    EXPECT_TRUE(device.IsOpen());
}

// --- against the simulated receiver ---------------------------------------

sim::Source Groups(int n) {
    sim::Source source;
    std::string log;
    for (int i = 0; i < n; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "D3A3 %04X ---- 2020\n", i);
        log += line;
    }
    std::string error;
    EXPECT_TRUE(sim::ParseGroupLog(log, source, error)) << error;
    return source;
}

TEST(OrvelDeviceOnSimulator, GroupsStatusAndFeatures) {
    sim::SimConfig config;
    config.speed = 0;
    config.option = 0x0001ABCD;
    config.report3 = 77;
    config.statusMs = 50;
    sim::SimulatedHid simulated(config, Groups(20));
    listCS<ByteBuffer> groups;
    listCS<ByteBuffer> status;
    OrvelDevice device(simulated);
    device.AttachQueues(&groups, &status);
    ASSERT_TRUE(device.IsPresent());
    ASSERT_TRUE(device.Open());
    EXPECT_EQ(device.GetDevicePath(), sim::kSimulatorPath);
    EXPECT_EQ(device.GetInputReportLength(), 10);
    EXPECT_EQ(device.GetFeatureReportLength(), 16);

    ASSERT_TRUE(Eventually([&] { return Size(groups) == 20 && Size(status) >= 2; }));
    const auto got = Drain(groups);
    for (int i = 0; i < 20; ++i) {
        // Block C was not received: its bytes are 0 and its error field 3.
        EXPECT_EQ(got[i], (Bytes{0xD3, 0xA3, 0, static_cast<uint8_t>(i), 0, 0, 0x20, 0x20, 0x30}));
    }
    const auto first = Drain(status).front();
    EXPECT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0], 1);  // groups flowing

    // The mask changes from read to read; the word does not.
    EXPECT_EQ(device.GetOptionWord(), 0x0001ABCDu);
    EXPECT_EQ(device.GetOptionWord(), 0x0001ABCDu);
    EXPECT_EQ(device.GetValueWord(), 77);
    EXPECT_TRUE(device.SetValueWord(0x1234));
    EXPECT_EQ(device.GetValueWord(), 0x1234);
    EXPECT_TRUE(device.SetOnOffFlag(true));
    EXPECT_TRUE(device.SetModeByte(9));
    const auto writes = simulated.FeatureWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(Bytes(writes[0].bytes.begin(), writes[0].bytes.begin() + 3), (Bytes{3, 0x34, 0x12}));
    EXPECT_EQ(writes[1].bytes[1], 2);
    EXPECT_EQ(writes[2].bytes[1], 9);
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
}

// The simulated receiver's reads can be cancelled: the reader waits for the
// next report with no time-out, and Close wakes it (without the cancel this
// Close would never return).
TEST(OrvelDeviceOnSimulator, CloseWakesAReaderWaitingWithoutTimeOut) {
    sim::SimConfig config;
    config.speed = 1e-6;  // the second group is due in weeks
    config.statusMs = 0;
    sim::SimulatedHid simulated(config, Groups(2));
    listCS<ByteBuffer> groups;
    listCS<ByteBuffer> status;
    OrvelDevice device(simulated);
    device.AttachQueues(&groups, &status);
    ASSERT_TRUE(device.Open());
    ASSERT_TRUE(Eventually([&] { return Size(groups) == 1; }));
    uint32_t readMs = 0;
    uint32_t writeMs = 0;
    device.GetTimeouts(readMs, writeMs);
    EXPECT_EQ(readMs, CHIDDevice::kInfinite);
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
    EXPECT_FALSE(device.HasReader());
    // Opened again (which empties the queues and starts the log afresh), a
    // fresh interface reads as before, and a report that comes while the
    // reader waits for weeks wakes it.
    device.AttachQueues(&groups, &status);
    ASSERT_TRUE(device.Open());
    ASSERT_TRUE(Eventually([&] { return Size(groups) == 1; }));
    simulated.InjectReport({1, 0xD3, 0xA3, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_TRUE(Eventually([&] { return Size(groups) == 2; }));
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
}

TEST(OrvelDeviceOnSimulator, UnplugAndReplugFollowTheWatcher) {
    sim::SimConfig config;
    config.speed = 10;
    config.loop = true;
    config.statusMs = 0;
    // Groups must have reached the queue before the unplug; under an
    // emulator the reader takes far longer to start, so the unplug waits more.
    config.unplugMs = emulator::Active() ? 1500 : 150;
    config.replugMs = 100;
    sim::SimulatedHid simulated(config, Groups(4));
    auto watcher = simulated.MakeWatcher();
    const platform::Status started = watcher->Start();
    ASSERT_TRUE(started.ok()) << started.ToString();
    listCS<ByteBuffer> groups;
    listCS<ByteBuffer> status;
    OrvelDevice device(simulated);
    device.AttachQueues(&groups, &status);
    ASSERT_TRUE(device.Open());

    auto nextEvent = [&](hid::DeviceEvent& event) {
        return WatcherReadable(*watcher, 5000) && watcher->Next(event);
    };
    hid::DeviceEvent event;
    ASSERT_TRUE(nextEvent(event));
    EXPECT_EQ(event.type, hid::DeviceEventType::RemoveComplete);
    EXPECT_EQ(event.path, sim::kSimulatorPath);
    EXPECT_FALSE(watcher->Next(event));
    const size_t queued = Size(groups);
    EXPECT_GT(queued, 0u);
    device.CloseIfPath(event.path);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.IsPresent());
    EXPECT_EQ(Size(groups), queued);

    ASSERT_TRUE(nextEvent(event));
    EXPECT_EQ(event.type, hid::DeviceEventType::Arrival);
    EXPECT_EQ(event.path, sim::kSimulatorPath);
    device.OpenIfClosed(event.path);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_FALSE(device.HasReader());  // the removal detached the queues
    device.Close();
}

}  // namespace
