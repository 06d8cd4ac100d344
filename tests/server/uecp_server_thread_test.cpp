// The group-port connection end to end over loopback, with a receiver the
// test drives report by report and a clock the test sets.
#include "server/uecp_server_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/orvel_device.h"
#include "service/event_reporter.h"
#include "tests/server/scripted_receiver.h"
#include "tests/support/emulator.h"
#include "tests/support/fake_clock.h"
#include "tests/support/loopback.h"
#include "tests/support/new_event.h"
#include "tests/support/recording_event_sink.h"
#include "tests/support/recording_status_notifier.h"
#include "tools/uecp-monitor/group_port_client.h"
#include "uecp/crc16.h"
#include "uecp/frame_encoding.h"

namespace {

using Bytes = std::vector<unsigned char>;
using uecpclient::Kind;
using uecpclient::Message;

constexpr uint32_t kPortFailed = 0xC0000211;
constexpr uint32_t kListening = 0x40000212;
constexpr uint32_t kDeviceOpened = 0x40000213;
constexpr uint32_t kClientConnected = 0x40000216;
constexpr uint32_t kClientClosed = 0x40000217;
constexpr uint32_t kDeviceClosed = 0x40000218;
constexpr uint32_t kPortClosed = 0x40000219;

// A service message field the connection acknowledges and otherwise ignores.
const Bytes kIgnored{0x2D, 0x02, 0x4B, 0x4E, 0x60};

// One running bridge: receiver, event log, clock and server on port 0.
template <typename ClockType = FakeClock>
struct Bridge {
    explicit Bridge(uint32_t clockStart = 100000, bool plugged = true) : clock(clockStart) {
        receiver.SetPlugged(plugged);
        reporter.SetSink(&sink);
        reporter.SetSourceName("OrvelBridge test");
    }
    ~Bridge() { server.Stop(); }

    void Start() {
        server.Start(0, &reporter);
        ASSERT_TRUE(loopback::WaitFor([&] { return server.ListeningPort() != 0; }));
        port = server.ListeningPort();
    }
    // Events written since the last call.
    std::vector<uint32_t> NewEvents() {
        const auto all = sink.EventIds();
        std::vector<uint32_t> fresh(all.begin() + static_cast<long>(seenEvents), all.end());
        seenEvents = all.size();
        return fresh;
    }
    long Count(uint32_t id) {
        const auto all = sink.EventIds();
        return std::count(all.begin(), all.end(), id);
    }
    bool WaitForEvent(uint32_t id, int count = 1) {
        return loopback::WaitFor([&] {
            const auto all = sink.EventIds();
            return std::count(all.begin(), all.end(), id) >= count;
        });
    }

    ScriptedReceiver receiver;
    RecordingEventSink sink;
    CNTEventReporter reporter;
    ClockType clock;
    OrvelDevice device{receiver};
    UecpServerThread server{clock, device};
    uint16_t port = 0;
    size_t seenEvents = 0;
};

class Client {
public:
    explicit Client(uint16_t port) {
        std::string error;
        connected = c.Connect("127.0.0.1", port, error);
        EXPECT_TRUE(connected) << error;
    }
    // The next message; fails the test after 5 s of silence.
    Message Next() {
        Message m;
        const auto r = c.Read(m, 5000);
        EXPECT_EQ(r, uecpclient::Connection::ReadResult::Message) << "no message";
        return m;
    }
    bool Silent(int ms = 150) {
        Message m;
        return c.Read(m, ms) == uecpclient::Connection::ReadResult::Timeout;
    }
    unsigned char Send(const Bytes& field) {
        unsigned char sqc = 0;
        EXPECT_TRUE(c.SendMessage(field, &sqc));
        return sqc;
    }
    bool Closed() {
        Message m;
        for (int i = 0; i < 100000; ++i) {
            const auto r = c.Read(m, 5000);
            if (r == uecpclient::Connection::ReadResult::Closed) return true;
            if (r == uecpclient::Connection::ReadResult::Timeout) return false;
        }
        return false;
    }
    // Every record queued at the receiver so far has been turned into
    // messages (or dropped); returns the messages that came meanwhile.
    std::vector<Message> Sync(ScriptedReceiver& receiver) {
        receiver.WaitUntilAllAppended();
        std::vector<Message> seen;
        // The first acknowledgement leaves in the pass that received the
        // frame, before that pass drains the queues; the second one comes
        // from a later pass, after the drains.
        for (int round = 0; round < 2; ++round) {
            const unsigned char sqc = Send(kIgnored);
            for (;;) {
                Message m = Next();
                if (m.kind == Kind::Other && m.field.empty()) return seen;  // failed read
                if (m.kind == Kind::Acknowledgement && m.ackSequence == sqc) break;
                seen.push_back(std::move(m));
            }
        }
        return seen;
    }
    uecpclient::Connection c;
    bool connected = false;
};

// An unstuffed frame built by hand, then stuffed: a wrong MFL or CRC on
// request.
Bytes HandFrame(unsigned char sqc, const Bytes& field, int mflDelta = 0, std::optional<uint16_t> crc = {}) {
    Bytes f{0xFE, 0x00, 0x00, sqc, static_cast<unsigned char>(static_cast<int>(field.size()) + mflDelta)};
    f.insert(f.end(), field.begin(), field.end());
    const uint16_t c = crc ? *crc : Crc16(f.data() + 1, static_cast<int>(f.size()) - 1);
    f.push_back(static_cast<unsigned char>(c >> 8));
    f.push_back(static_cast<unsigned char>(c));
    f.push_back(0xFF);
    Bytes out(2 * f.size());
    int n = 0;
    StuffFrame(f.data(), static_cast<int>(f.size()), out.data(), &n);
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes Feature(std::initializer_list<unsigned char> head) {
    Bytes b(head);
    b.resize(ScriptedReceiver::kFeatureLength, 0);
    return b;
}

TEST(UecpServerThread, GreetsWithTheOpeningMessageThenCountsOn) {
    Bridge<> b;
    b.receiver.SetOptionWord(0x0001ABCD);
    b.Start();
    Client client(b.port);

    const Message opening = client.Next();
    EXPECT_EQ(opening.kind, Kind::Opening);
    EXPECT_EQ(opening.sqc, 1);
    EXPECT_EQ(opening.optionWord, 0x0001ABCDu);

    client.c.SetNextSequence(0x42);
    client.Send({0x0A, 0x00, 0x00, 0x12, 0x34});  // a standard message: acknowledged only
    const Message ack = client.Next();
    EXPECT_EQ(ack.kind, Kind::Acknowledgement);
    EXPECT_EQ(ack.sqc, 2);
    EXPECT_EQ(ack.ackSequence, 0x42);

    b.receiver.PushGroup(0xD3A3, 0x2408, 0xE0CD, 0x2020, 0xC0);
    const Message group = client.Next();
    EXPECT_EQ(group.kind, Kind::Group);
    EXPECT_EQ(group.sqc, 3);
    EXPECT_TRUE(group.longForm);
    EXPECT_EQ(group.errors, 0xC0);

    ASSERT_TRUE(b.WaitForEvent(kDeviceOpened));
    EXPECT_EQ(b.NewEvents(), (std::vector<uint32_t>{kListening, kClientConnected, kDeviceOpened}));
    EXPECT_EQ(b.sink.Entries()[0].entry.strings, (std::vector<std::string>{std::to_string(b.port)}));
}

TEST(UecpServerThread, AcknowledgesEveryFrameOnceInOrder) {
    Bridge<> b;
    b.Start();
    Client client(b.port);
    ASSERT_EQ(client.Next().kind, Kind::Opening);

    // Two frames in one piece.
    Bytes two = uecpclient::MakeFrame(kIgnored, 7);
    const Bytes second = uecpclient::MakeFrame({0x2D, 0x02, 0x4B, 0x4D, 0x61}, 8);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(client.c.SendBytes(two.data(), two.size()));
    EXPECT_EQ(client.Next().ackSequence, 7);
    EXPECT_EQ(client.Next().ackSequence, 8);

    // One frame a byte at a time, with SQC 0xFE (stuffed on the wire).
    const Bytes split = uecpclient::MakeFrame(kIgnored, 0xFE);
    for (unsigned char byte : split) {
        ASSERT_TRUE(client.c.SendBytes(&byte, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Message ack = client.Next();
    EXPECT_EQ(ack.kind, Kind::Acknowledgement);
    EXPECT_EQ(ack.ackSequence, 0xFE);
    EXPECT_EQ(ack.sqc, 4);
    EXPECT_TRUE(client.Silent());
}

struct CommandCase {
    const char* name;
    Bytes field;
    std::vector<Bytes> writes;  // feature reports the device receives
    std::optional<Kind> reply;
    uint32_t replyValue;
};

TEST(UecpServerThread, CarriesOutCommandsBeforeAcknowledgingThem) {
    const CommandCase cases[] = {
        {"write report 3", {0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, 0x00, 0x00, 0x30, 0x39}, {Feature({3, 123, 0})}, {}, 0},
        {"write report 3, nine bytes", {0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, 0x00, 0x00, 0x30}, {}, {}, 0},
        {"write reports 12 and 6", {0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x02, 0x01}, {Feature({12, 18}), Feature({6, 2})},
         {}, 0},
        {"write reports 12 and 6, off", {0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x00, 0x07},
         {Feature({12, 24}), Feature({6, 0})}, {}, 0},
        {"request 56", {0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B, 0x02}, {}, Kind::Reply55, 0x82},
        {"request 56, other bytes", {0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B, 0x03}, {}, {}, 0},
        {"request 60", {0x2D, 0x02, 0x4B, 0x4D, 0x60}, {}, Kind::Reply60, 87500},
        {"other maker", {0x2D, 0x02, 0x4B, 0x4E, 0x57}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge<> b;
        b.receiver.SetReport3(875);
        b.Start();
        Client client(b.port);
        ASSERT_EQ(client.Next().kind, Kind::Opening);
        const unsigned char sqc = client.Send(c.field);
        const Message ack = client.Next();
        EXPECT_EQ(ack.kind, Kind::Acknowledgement);
        EXPECT_EQ(ack.ackSequence, sqc);
        // The device was written before the acknowledgement left.
        EXPECT_EQ(b.receiver.FeatureWrites(), c.writes);
        if (c.reply) {
            const Message reply = client.Next();
            EXPECT_EQ(reply.kind, *c.reply);
            EXPECT_EQ(*c.reply == Kind::Reply55 ? reply.reply55Value : reply.report3Value, c.replyValue);
        }
        EXPECT_TRUE(client.Silent(50));
    }
}

struct DamagedCase {
    const char* name;
    Bytes frame;
    Kind answer;
    unsigned char code;
    bool carriedOut;
};

TEST(UecpServerThread, RefusesFramesThatFailTheirChecks) {
    const Bytes write3{0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, 0x00, 0x00, 0x30, 0x39};
    const DamagedCase cases[] = {
        {"good", HandFrame(5, write3), Kind::Acknowledgement, 0, true},
        {"CRC field \"RS\"", HandFrame(5, write3, 0, 0x5253), Kind::Acknowledgement, 0, true},
        {"wrong CRC", HandFrame(5, write3, 0, 0x1234), Kind::NegativeAck, 1, false},
        {"MFL one short, CRC over all", HandFrame(5, write3, -1), Kind::NegativeAck, 8, false},
        {"MFL one long", HandFrame(5, write3, +1), Kind::NegativeAck, 8, false},
        {"wrong CRC and length", HandFrame(5, write3, -1, 0x1234), Kind::NegativeAck, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge<> b;
        b.Start();
        Client client(b.port);
        ASSERT_EQ(client.Next().kind, Kind::Opening);
        ASSERT_TRUE(client.c.SendBytes(c.frame.data(), c.frame.size()));
        const Message answer = client.Next();
        EXPECT_EQ(answer.kind, c.answer);
        EXPECT_EQ(answer.responseCode, c.code);
        EXPECT_EQ(answer.ackSequence, 5);
        EXPECT_EQ(b.receiver.FeatureWrites().size(), c.carriedOut ? 1u : 0u);
    }
}

TEST(UecpServerThread, WithoutTheDeviceNothingFlowsUntilItArrives) {
    Bridge<> b(100000, /*plugged=*/false);
    b.receiver.SetOptionWord(0x00010000);
    b.Start();
    Client client(b.port);
    ASSERT_TRUE(b.WaitForEvent(kClientConnected));
    client.Send(kIgnored);
    EXPECT_TRUE(client.Silent());

    b.receiver.SetPlugged(true);
    b.server.OnDeviceArrived(b.receiver.Path());
    ASSERT_TRUE(b.WaitForEvent(kDeviceOpened));

    // No opening message now; the first frame of the connection is the ack.
    const unsigned char sqc = client.Send(kIgnored);
    const Message ack = client.Next();
    EXPECT_EQ(ack.kind, Kind::Acknowledgement);
    EXPECT_EQ(ack.ackSequence, sqc);
    EXPECT_EQ(ack.sqc, 1);
    // The option word was read on arrival: the long form.
    b.receiver.PushGroup(0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x04);
    const Message group = client.Next();
    EXPECT_EQ(group.kind, Kind::Group);
    EXPECT_TRUE(group.longForm);
}

TEST(UecpServerThread, ReplugWithTheSameClientResumesGroupsAndStatus) {
    Bridge<> b;
    b.Start();
    Client client(b.port);
    ASSERT_EQ(client.Next().kind, Kind::Opening);
    b.receiver.PushGroup(0x1111, 0x2222, 0x3333, 0x4444);
    ASSERT_EQ(client.Next().kind, Kind::Group);

    b.receiver.SetPlugged(false);
    b.server.OnDeviceRemoved(b.receiver.Path());
    EXPECT_EQ(b.receiver.OpenInterfaces(), 0);
    client.Send(kIgnored);
    EXPECT_TRUE(client.Silent());

    // It comes back configured for the long form.
    b.receiver.SetOptionWord(0x00010000);
    b.receiver.SetPlugged(true);
    b.server.OnDeviceArrived(b.receiver.Path());
    ASSERT_TRUE(b.WaitForEvent(kDeviceOpened, 2));

    b.receiver.PushGroup(0x5555, 0x6666, 0x7777, 0x8888, 0x40);
    b.receiver.PushStatus(0x01, 0x02, 3);
    const auto seen = client.Sync(b.receiver);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, Kind::Group);  // no second opening message
    EXPECT_TRUE(seen[0].longForm);
    EXPECT_EQ(seen[0].blocks[0], 0x5555);
    EXPECT_EQ(seen[1].kind, Kind::Status);
    EXPECT_EQ(seen[1].statusValue, 300u);
    EXPECT_EQ(seen[1].optionWord, 0x0000u);  // the low 16 bits, read afresh
}

// A backlog goes out in writes of many frames: none lost, none reordered,
// the sequence counter running on across the writes' boundaries.
TEST(UecpServerThread, ABacklogKeepsOrderAndCountersAcrossWrites) {
    Bridge<> b;
    b.Start();
    Client client(b.port);
    ASSERT_EQ(client.Next().kind, Kind::Opening);
    // Several writes' worth, appended faster than one connection pass.
    constexpr int kGroups = 3000;
    for (int i = 0; i < kGroups; ++i) b.receiver.PushGroup(static_cast<uint16_t>(i), 0x2222, 0x3333, 0x4444);
    unsigned char sqc = 1;
    for (int i = 0; i < kGroups; ++i) {
        const Message m = client.Next();
        ASSERT_EQ(m.kind, Kind::Group) << "message " << i;
        ASSERT_EQ(m.blocks[0], i);
        sqc = static_cast<unsigned char>(sqc == 255 ? 1 : sqc + 1);  // 0 is never used
        ASSERT_EQ(m.sqc, sqc) << "message " << i;
    }
    EXPECT_TRUE(client.Silent());
}

// The removal event was lost (a udev monitor overrun): the reader ends on its
// I/O error while the device still counts as open. The next arrival, or the
// rescan that answers the loss, must open the receiver again.
TEST(UecpServerThread, AReaderEndedByAnUnseenRemovalIsReopenedLater) {
    const struct {
        const char* how;
        void (*reopen)(UecpServerThread&, const std::string&);
    } ways[] = {
        {"arrival", [](UecpServerThread& s, const std::string& path) { s.OnDeviceArrived(path); }},
        {"rescan", [](UecpServerThread& s, const std::string&) { s.OnDevicesLost(); }},
    };
    for (const auto& way : ways) {
        Bridge<> b;
        b.Start();
        Client client(b.port);
        ASSERT_EQ(client.Next().kind, Kind::Opening) << way.how;

        const int opens = b.receiver.Opens();
        b.receiver.SetPlugged(false);  // no OnDeviceRemoved
        b.receiver.SetPlugged(true);
        // The reader ends on its failed read a moment later; until then a
        // call may find the device still working. Before the mend no call
        // ever opened it again.
        ASSERT_TRUE(loopback::WaitFor([&] {
            way.reopen(b.server, b.receiver.Path());
            return b.receiver.Opens() > opens;
        })) << way.how;

        b.receiver.PushGroup(0x5555, 0x6666, 0x7777, 0x8888);
        const auto seen = client.Sync(b.receiver);
        ASSERT_EQ(seen.size(), 1u) << way.how;
        EXPECT_EQ(seen[0].kind, Kind::Group) << way.how;
    }
}

TEST(UecpServerThread, StatusAtMostOncePerSecond) {
    Bridge<> b(100000);
    b.receiver.SetOptionWord(0x0002BEEF);
    b.Start();
    Client client(b.port);
    ASSERT_EQ(client.Next().kind, Kind::Opening);

    // A record every 100 ms: the first one passes, then the first one more
    // than 1000 ms after the last message.
    std::vector<uint32_t> sentAt;
    for (int i = 0; i <= 25; ++i) {
        b.receiver.PushStatus(static_cast<uint8_t>(i), static_cast<uint8_t>(0x80 + i), static_cast<uint16_t>(i));
        for (const Message& m : client.Sync(b.receiver)) {
            ASSERT_EQ(m.kind, Kind::Status);
            EXPECT_EQ(m.status0, i);
            EXPECT_EQ(m.status1, 0x80 + i);
            EXPECT_EQ(m.statusValue, static_cast<uint32_t>(i) * 100);
            EXPECT_EQ(m.optionWord, 0xBEEFu);
            sentAt.push_back(static_cast<uint32_t>(i) * 100);
        }
        b.clock.Advance(100);
    }
    EXPECT_EQ(sentAt, (std::vector<uint32_t>{0, 1100, 2200}));

    // The counter wrapping below the last status time lets the next one pass.
    b.clock.Set(0xFFFFFFF0u);
    b.receiver.PushStatus(1, 2, 3);
    ASSERT_EQ(client.Sync(b.receiver).size(), 1u);
    b.clock.Set(5);
    b.receiver.PushStatus(1, 0x77, 3);
    ASSERT_EQ(client.Sync(b.receiver).size(), 1u);

    // The reply to request 0x60 carries status byte 1 of the last message.
    client.Send({0x2D, 0x02, 0x4B, 0x4D, 0x60});
    ASSERT_EQ(client.Next().kind, Kind::Acknowledgement);
    const Message reply = client.Next();
    EXPECT_EQ(reply.kind, Kind::Reply60);
    EXPECT_EQ(reply.reply60Status, 0x77);
}

TEST(UecpServerThread, ShortFormDropsErroredGroupsButLearnsTheirPi) {
    Bridge<> b(100000);
    b.Start();
    {
        Client client(b.port);
        ASSERT_EQ(client.Next().kind, Kind::Opening);
        b.receiver.PushGroup(0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x04);  // B errored: dropped, PI learnt
        b.receiver.PushGroup(0x9999, 0x5678, 0x9ABC, 0xDEF0, 0x01);  // A errored: dropped, PI kept
        b.receiver.PushGroup(0x2222, 0x0000, 0x0000, 0x0000, 0x00);
        const Message group = client.Next();
        EXPECT_EQ(group.kind, Kind::Group);
        EXPECT_EQ(group.blocks[0], 0x2222);
        EXPECT_EQ(group.sqc, 2);  // the dropped groups took no counter value
        b.receiver.PushGroup(0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x04);
        b.receiver.PushGroup(0x9999, 0x5678, 0x9ABC, 0xDEF0, 0x01);
        b.receiver.PushStatus(0, 0, 0);
        const auto seen = client.Sync(b.receiver);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, Kind::Status);
        EXPECT_EQ(seen[0].pi, 0x1234);
        b.receiver.PushGroup(0x4321, 0x5678, 0x9ABC, 0xDEF0, 0xC0);  // D errored: PI learnt
        client.Sync(b.receiver);
    }
    ASSERT_TRUE(b.WaitForEvent(kClientClosed));

    // A new connection's status still carries the PI learnt before.
    b.clock.Advance(5000);
    Client again(b.port);
    ASSERT_EQ(again.Next().kind, Kind::Opening);
    b.receiver.PushStatus(0, 0, 0);
    const auto seen = again.Sync(b.receiver);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pi, 0x4321);
}

// The port stays open across clients; the receiver closes with the last.
TEST(UecpServerThread, ClientClosingClosesTheReceiverAndKeepsThePortOpen) {
    Bridge<> b;
    b.Start();
    {
        Client client(b.port);
        ASSERT_EQ(client.Next().kind, Kind::Opening);
    }
    ASSERT_TRUE(b.WaitForEvent(kDeviceClosed));
    EXPECT_EQ(b.NewEvents(),
              (std::vector<uint32_t>{kListening, kClientConnected, kDeviceOpened, kClientClosed, kDeviceClosed}));
    EXPECT_TRUE(loopback::WaitFor([&] { return b.receiver.OpenInterfaces() == 0; }));
    // Connect and close events name the client.
    const auto& entries = b.sink.Entries();
    EXPECT_EQ(entries[1].entry.strings.size(), 1u);
    EXPECT_EQ(entries[1].entry.strings[0].rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(entries[3].entry.strings, entries[1].entry.strings);
    {
        Client again(b.port);
        ASSERT_EQ(again.Next().kind, Kind::Opening);
    }
    ASSERT_TRUE(b.WaitForEvent(kDeviceClosed, 2));
    b.server.Stop();
    EXPECT_EQ(b.NewEvents(), (std::vector<uint32_t>{kClientConnected, kDeviceOpened, kClientClosed, kDeviceClosed,
                                                   kPortClosed}));
}

TEST(UecpServerThread, LiveStatusFollowsPortClientReceiverAndGroups) {
    // Made before the bridge, so that they outlive the server's stop: it
    // still shows the closed receiver after the close event the test waits
    // for.
    RecordingStatusNotifier notifier;
    LiveStatus live(notifier, platform::Language::English);
    Bridge<> b;
    b.server.SetLiveStatus(&live);
    b.Start();
    const std::string port = "STATUS=port " + std::to_string(b.port);
    const std::string idle = port + ", no client, no receiver, 0.0 groups/s, 0.0% with block errors in the last minute";
    ASSERT_TRUE(loopback::WaitFor([&] { return notifier.Messages().size() == 1; }));
    EXPECT_EQ(notifier.Messages()[0], idle);
    // The clock moves only when the test (or a sleep on it) moves it; a
    // line waits for its second to pass.
    auto sentWhileTicking = [&](const std::function<bool(const std::string&)>& wanted) {
        return loopback::WaitFor([&] {
            b.clock.Advance(20);
            const auto all = notifier.Messages();
            return wanted(all.back());
        });
    };

    {
        Client client(b.port);
        ASSERT_EQ(client.Next().kind, Kind::Opening);
        b.receiver.PushGroup(0xD0B7, 0x0540, 0xE0CD, 0x4F52);
        b.receiver.PushGroup(0xD0B7, 0x0541, 0xE0CD, 0x5645, 0x30);
        b.receiver.PushGroup(0xD0B7, 0x0542, 0xE0CD, 0x4C20);
        b.receiver.PushGroup(0xD0B7, 0x0543, 0xE0CD, 0x464D);
        ASSERT_TRUE(sentWhileTicking([](const std::string& line) {
            return line.find(", 25.0% with block errors") != std::string::npos;
        }));
        const std::string line = notifier.Messages().back();
        EXPECT_EQ(line.rfind(port + ", client 127.0.0.1:", 0), 0u) << line;
        EXPECT_NE(line.find(", receiver /dev/hidraw7, "), std::string::npos) << line;
    }
    // With no client to wake it, the listening server still sends the line
    // that says so once its second has passed.
    ASSERT_TRUE(b.WaitForEvent(kClientClosed));
    ASSERT_TRUE(sentWhileTicking([&](const std::string& line) { return line == idle; }));

    // Stopped: nothing more, whatever happens.
    live.Stop();
    const size_t sent = notifier.Messages().size();
    b.clock.Advance(5000);
    {
        Client again(b.port);
        ASSERT_EQ(again.Next().kind, Kind::Opening);
    }
    ASSERT_TRUE(b.WaitForEvent(kClientClosed, 2));
    EXPECT_EQ(notifier.Messages().size(), sent);
}

TEST(UecpServerThread, StopDuringConnectionClosesTheDevice) {
    Bridge<> b;
    b.Start();
    Client client(b.port);
    ASSERT_EQ(client.Next().kind, Kind::Opening);
    b.server.Stop();
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(b.NewEvents(), (std::vector<uint32_t>{kListening, kClientConnected, kDeviceOpened, kClientClosed,
                                                   kDeviceClosed, kPortClosed}));
    EXPECT_EQ(b.receiver.OpenInterfaces(), 0);
}

// A client that stops reading while groups pour in falls past its backlog
// and is dropped; the port stays open for the next one.
TEST(UecpServerThread, ClientThatFallsPastItsBacklogIsDropped) {
    Bridge<ShiftedClock> b(0xFFFFFF00u);  // the counter wraps during the test
    b.Start();
    // A client with a small receive buffer that never reads.
    const loopback::Socket fd = loopback::Connect(b.port, 4096);
    ASSERT_TRUE(b.WaitForEvent(kDeviceOpened));
    for (int i = 0; i < 200000 && !b.server.IsStopping(); ++i) {
        b.receiver.PushGroup(static_cast<uint16_t>(i), 1, 2, 3);
        if (i % 1000 == 0) {
            const auto ids = b.sink.EventIds();
            if (std::count(ids.begin(), ids.end(), kClientClosed) > 0) break;
        }
    }
    EXPECT_TRUE(b.WaitForEvent(kClientClosed));
    loopback::Close(fd);
    Client next(b.port);
    EXPECT_EQ(next.Next().kind, Kind::Opening);
    EXPECT_EQ(b.Count(kListening), 1);
}

// A client reading a few bytes at a time keeps its connection alive; a stop
// must not wait for its backlog (more than the kernel's buffers hold) to
// trickle out.
TEST(UecpServerThread, StopIsHonouredWhateverTheBacklog) {
    Bridge<ShiftedClock> b;
    b.Start();
    const loopback::Socket fd = loopback::Connect(b.port, 4096);
    ASSERT_TRUE(b.WaitForEvent(kDeviceOpened));
    std::atomic<bool> slow{true};
    std::thread reader([&] {
        char piece[4096];
        while (portable_socket::Receive(fd, piece, slow ? 64 : sizeof piece) > 0)
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    // More than the kernel's buffers hold, less than the client's backlog.
    for (int i = 0; i < 60000; ++i) b.receiver.PushGroup(static_cast<uint16_t>(i), 1, 2, 3);
    b.receiver.WaitUntilAllAppended();

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        b.server.Stop();
        stopped = true;
    });
    EXPECT_TRUE(loopback::WaitFor([&] { return stopped.load(); }, 4000)) << "stop waited for the backlog";
    slow = false;  // lets a stop that failed to cut the backlog finish
    stopper.join();
    reader.join();
    loopback::Close(fd);
}

// A client that never reads but sends frame after frame: its bytes are
// left unread once its answers pile up (they cannot grow without bound),
// and it is dropped by the stall rule like any client that takes nothing.
TEST(UecpServerThread, ClientThatSendsButNeverReadsIsDropped) {
    Bridge<> b;
    b.Start();
    const loopback::Socket fd = loopback::Connect(b.port, 4096);
    ASSERT_TRUE(b.WaitForEvent(kDeviceOpened));
    // Minimal frames, each answered with a negative acknowledgement five
    // times its size: more answers than the kernel's buffers hold.
    std::vector<unsigned char> frames;
    for (int i = 0; i < 600000; ++i) {
        frames.push_back(0xFE);
        frames.push_back(0xFF);
    }
    std::atomic<bool> done{false};
    std::thread sender([&] {
        size_t at = 0;
        while (at < frames.size() && !done) {
            const long n = portable_socket::Send(fd, frames.data() + at, frames.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    });
    for (int s = 0; s < 120 && b.Count(kClientClosed) == 0; ++s) {
        b.clock.Advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(b.WaitForEvent(kClientClosed));
    done = true;
    portable_socket::ShutDown(fd);
    sender.join();
    loopback::Close(fd);
}

// Whether a connection of this system can tell the bytes its peer has not
// acknowledged (Linux always; Windows from TCP's own figures, where it gives
// them).
static bool SystemCountsUnacknowledgedBytes() {
    auto listener = platform::NewTcpListener();
    platform::SocketAddress address;
    const std::unique_ptr<Event> stopEvent = NewEvent();
    Event& stop = *stopEvent;
    if (!platform::ParseAddress("127.0.0.1", 0, address) ||
        !listener->Listen(address).ok())
        return false;
    const loopback::Socket client = loopback::Connect(listener->Port());
    bool counts = false;
    if (listener->Wait(stop, 5000) == platform::kWakeSocket) {
        if (auto connection = listener->Accept()) {
            size_t count = 0;
            counts = connection->UnacknowledgedBytes(count).ok();
        }
    }
    loopback::Close(client);
    return counts;
}

// The kernel takes bytes for hours from a client that reads nothing at a
// station's rate; the connection is dropped once 10 s pass with bytes
// waiting and none taken, on the tick counter alone.
TEST(UecpServerThread, ClientThatTakesNothingForTenSecondsIsDropped) {
    if (!SystemCountsUnacknowledgedBytes())
        GTEST_SKIP()
            << "the stall watch counts unacknowledged bytes, and this system gives no count "
               "(Windows before 10 1703 and Wine 8 give no TCP figures)";
    Bridge<> b;
    b.Start();
    const loopback::Socket fd = loopback::Connect(b.port, 4096);
    ASSERT_TRUE(b.WaitForEvent(kDeviceOpened));
    // More than the client's window, far less than the bridge's send buffer.
    for (int i = 0; i < 600; ++i) b.receiver.PushGroup(static_cast<uint16_t>(i), 1, 2, 3);
    b.receiver.WaitUntilAllAppended();
    // Every byte the client takes restarts the watch, and a loaded machine
    // (or a sanitizer) may still be filling the client's window when the
    // first ticks pass: the seconds count from a full window.
    ASSERT_TRUE(loopback::WaitUntilNothingArrives(fd, 300, 20000));
    // A second at a time, each followed by a frame that wakes the connection
    // for a look.
    const Bytes wake = uecpclient::MakeFrame(kIgnored, 1);
    auto secondPasses = [&] {
        b.clock.Advance(1000);
        EXPECT_EQ(portable_socket::Send(fd, wake.data(), wake.size()), static_cast<long>(wake.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    for (int s = 0; s < 9; ++s) secondPasses();
    EXPECT_EQ(b.Count(kClientClosed), 0);
    // A look the busy machine skipped may count a little less: a few more.
    // Under an emulator the bridge may still be filling the client's window
    // (each byte it takes restarts the watch) while the first seconds pass,
    // so there it gets as many as it needs; it must still come to a close.
    const int more = emulator::Active() ? 60 : 8;
    for (int s = 0; s < more && b.Count(kClientClosed) == 0; ++s) secondPasses();
    EXPECT_TRUE(b.WaitForEvent(kClientClosed));
    loopback::Close(fd);

    // A client that takes its bytes, however slowly, stays.
    Client reader(b.port);
    ASSERT_EQ(reader.Next().kind, Kind::Opening);
    for (int round = 0; round < 15; ++round) {
        b.receiver.PushGroup(1, 2, 3, 4);
        ASSERT_EQ(reader.Next().kind, Kind::Group);
        b.clock.Advance(1000);
        reader.Send(kIgnored);
        ASSERT_EQ(reader.Next().kind, Kind::Acknowledgement);
    }
    EXPECT_EQ(b.Count(kClientClosed), 1);
}

TEST(UecpServerThread, PortFailureIsLoggedOncePerRunOfFailures) {
    MonotonicClock clock;
    uint16_t port = 0;
    const loopback::Socket blocker = loopback::OccupyPort(port);
    {
        ScriptedReceiver receiver;
        RecordingEventSink sink;
        CNTEventReporter reporter;
        reporter.SetSink(&sink);
        OrvelDevice device(receiver);
        UecpServerThread server(clock, device);
        server.Start(port, &reporter);
        ASSERT_TRUE(loopback::WaitFor([&] { return !sink.EventIds().empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several retries
        server.Stop();
        EXPECT_EQ(sink.EventIds(), std::vector<uint32_t>{kPortFailed});
        EXPECT_EQ(sink.Entries()[0].entry.strings, std::vector<std::string>{std::to_string(port)});
    }
    loopback::Close(blocker);

    // A new run of failures after the port was open once more is logged again.
    ScriptedReceiver receiver;
    RecordingEventSink sink;
    CNTEventReporter reporter;
    reporter.SetSink(&sink);
    OrvelDevice device(receiver);
    UecpServerThread server(clock, device);
    server.Start(0, &reporter);
    server.Stop();
    const size_t before = sink.EventIds().size();
    server.OnError();
    server.OnError();
    server.OnListening();
    server.OnError();
    server.OnError();
    const auto ids = sink.EventIds();
    EXPECT_EQ(std::vector<uint32_t>(ids.begin() + static_cast<long>(before), ids.end()),
              (std::vector<uint32_t>{kPortFailed, kListening, kPortFailed}));
}

TEST(UecpServerThread, ArrivalWithoutAClientOpensNothing) {
    Bridge<> b;
    b.Start();
    // The port is known before its event is written: wait for the event.
    ASSERT_TRUE(b.WaitForEvent(kListening));
    b.server.OnDeviceArrived(b.receiver.Path());
    EXPECT_EQ(b.receiver.Opens(), 0);
    EXPECT_EQ(b.NewEvents(), std::vector<uint32_t>{kListening});
}

}  // namespace
