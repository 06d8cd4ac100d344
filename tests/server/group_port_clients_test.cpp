// Several clients on one receiver: shared streams, one controller, the
// limit and a stalled client among readers. The receiver is a fake the
// test feeds record by record; the clients are real loopback connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/control_network.h"
#include "server/message_set.h"
#include "server/uecp_server_thread.h"
#include "service/event_reporter.h"
#include "tests/server/fake_receiver.h"
#include "tests/support/fake_clock.h"
#include "tests/support/loopback.h"
#include "tests/support/recording_event_sink.h"
#include "tools/uecp-monitor/group_port_client.h"

namespace {

// The counter after sqc: 255 is followed by 1, never 0.
unsigned char After(unsigned char sqc) { return sqc == 255 ? 1 : static_cast<unsigned char>(sqc + 1); }

using Bytes = std::vector<unsigned char>;
using uecpclient::Kind;
using uecpclient::Message;

constexpr uint32_t kClientConnected = 0x40000216;
constexpr uint32_t kClientClosed = 0x40000217;
constexpr uint32_t kTurnedAway = 0x8000021A;
constexpr uint32_t kControlPassed = 0x4000021B;
constexpr uint32_t kDeviceOpened = 0x40000213;
constexpr uint32_t kDeviceClosed = 0x40000218;

const Bytes kWrite3{0x2D, 0x07, 0x4B, 0x4D, 0x57, 0x00, 0x00, 0x00, 0x27, 0x10};  // 10000 -> report 3 = 100
const Bytes kWrite12And6{0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x02, 0x01};
const Bytes kRequest60{0x2D, 0x02, 0x4B, 0x4D, 0x60};
const Bytes kIgnored{0x2D, 0x02, 0x4B, 0x4E, 0x60};

struct Port {
    explicit Port(size_t clients, const std::string& control = "", bool readWithoutClients = false) {
        reporter.SetSink(&sink);
        server.SetReadWithoutClients(readWithoutClients);
        reporter.SetSourceName("OrvelBridge test");
        EXPECT_TRUE(server.SetMaxClients(clients));
        EXPECT_TRUE(server.SetControlNetwork(control));
        server.Start(0, &reporter);
        EXPECT_TRUE(loopback::WaitFor([&] { return server.ListeningPort() != 0; }));
        port = server.ListeningPort();
    }
    ~Port() { server.Stop(); }
    long Count(uint32_t id) {
        const auto all = sink.EventIds();
        return std::count(all.begin(), all.end(), id);
    }
    bool WaitForEvent(uint32_t id, long count = 1) {
        return loopback::WaitFor([&] { return Count(id) >= count; });
    }
    // The strings of every event with this id.
    std::vector<std::string> Strings(uint32_t id) {
        std::vector<std::string> out;
        for (const auto& e : sink.Entries())
            if (e.entry.eventId == id && !e.entry.strings.empty()) out.push_back(e.entry.strings[0]);
        return out;
    }

    FakeReceiver receiver;
    RecordingEventSink sink;
    CNTEventReporter reporter;
    FakeClock clock{100000};
    UecpServerThread server{clock, receiver};
    uint16_t port = 0;
};

class Client {
public:
    explicit Client(uint16_t port) {
        std::string error;
        EXPECT_TRUE(c.Connect("127.0.0.1", port, error)) << error;
    }
    Message Next() {
        Message m;
        EXPECT_EQ(c.Read(m, 5000), uecpclient::Connection::ReadResult::Message) << "no message";
        return m;
    }
    unsigned char Send(const Bytes& field) {
        unsigned char sqc = 0;
        EXPECT_TRUE(c.SendMessage(field, &sqc));
        return sqc;
    }
    // The acknowledgement of the frame with this SQC, skipping the stream.
    Message AckOf(unsigned char sqc) {
        for (int i = 0; i < 100000; ++i) {
            Message m = Next();
            if (m.field.empty() && m.kind == Kind::Other) return m;
            if ((m.kind == Kind::Acknowledgement || m.kind == Kind::NegativeAck) && m.ackSequence == sqc) return m;
        }
        return {};
    }
    bool Closed(int ms = 5000) {
        Message m;
        for (int i = 0; i < 100000; ++i) {
            const auto r = c.Read(m, ms);
            if (r == uecpclient::Connection::ReadResult::Closed) return true;
            if (r == uecpclient::Connection::ReadResult::Timeout) return false;
        }
        return false;
    }
    uecpclient::Connection c;
};

// Connects a client and waits until the server has taken it in (its
// opening message arrived).
std::unique_ptr<Client> Join(Port& p) {
    auto c = std::make_unique<Client>(p.port);
    const Message opening = c->Next();
    EXPECT_EQ(opening.kind, Kind::Opening);
    EXPECT_EQ(opening.sqc, 1);
    return c;
}

TEST(GroupPortClients, EveryClientGetsTheSameStreamWithItsOwnCounter) {
    Port p(3);
    p.receiver.SetOptionWord(0x00010000);  // long form
    auto a = Join(p);
    auto b = Join(p);
    for (uint16_t i = 0; i < 300; ++i) ASSERT_TRUE(p.receiver.PushGroup(0xD3A3, i, 0xE0CD, 0x2020, i % 4 == 0 ? 0x40 : 0));
    ASSERT_TRUE(p.receiver.PushStatus(0x11, 0x22, 9800));
    // Both see the same messages, each under its own counter.
    std::vector<unsigned char> counters(2, 2);
    Client* both[2] = {a.get(), b.get()};
    auto expect = [&](Kind kind, uint16_t block1) {
        for (int k = 0; k < 2; ++k) {
            const Message m = both[k]->Next();
            ASSERT_EQ(m.kind, kind) << "client " << k << " message " << block1;
            if (kind == Kind::Group) {
                EXPECT_EQ(m.blocks[1], block1);
                EXPECT_EQ(m.errors, block1 % 4 == 0 && block1 < 300 ? 0x40 : 0);
            } else {
                EXPECT_EQ(m.statusValue, 980000u);
            }
            EXPECT_EQ(m.sqc, counters[k]);
            counters[k] = After(counters[k]);
        }
    };
    for (uint16_t i = 0; i < 300; ++i) expect(Kind::Group, i);
    expect(Kind::Status, 0);
    // A client that joins later gets its opening first, then the stream
    // from the moment it connected.
    auto c = Join(p);
    for (uint16_t i = 300; i < 400; ++i) ASSERT_TRUE(p.receiver.PushGroup(0xD3A3, i, 0xE0CD, 0x2020));
    for (uint16_t i = 300; i < 400; ++i) expect(Kind::Group, i);
    unsigned char expected = 2;
    for (uint16_t i = 300; i < 400; ++i) {
        const Message m = c->Next();
        ASSERT_EQ(m.kind, Kind::Group);
        EXPECT_EQ(m.blocks[1], i);
        EXPECT_EQ(m.sqc, expected);
        expected = After(expected);
    }
    // The receiver was opened once, for the first client.
    EXPECT_EQ(p.receiver.Opens(), 1);
}

TEST(GroupPortClients, OnlyTheControllersWritesReachTheReceiver) {
    Port p(2);
    auto controller = Join(p);
    auto listener = Join(p);

    const Message refused = listener->AckOf(listener->Send(kWrite3));
    EXPECT_EQ(refused.kind, Kind::NegativeAck);
    EXPECT_EQ(refused.responseCode, msgset::kNakNotController);
    const Message refused2 = listener->AckOf(listener->Send(kWrite12And6));
    EXPECT_EQ(refused2.responseCode, msgset::kNakNotController);
    EXPECT_TRUE(p.receiver.Writes().empty());

    // A listener's read requests are answered.
    const Message readAck = listener->AckOf(listener->Send(kRequest60));
    EXPECT_EQ(readAck.kind, Kind::Acknowledgement);
    EXPECT_EQ(listener->Next().kind, Kind::Reply60);

    const Message done = controller->AckOf(controller->Send(kWrite3));
    EXPECT_EQ(done.kind, Kind::Acknowledgement);
    controller->AckOf(controller->Send(kWrite12And6));
    EXPECT_EQ(p.receiver.Writes(), (std::vector<std::string>{"3:100", "12:18", "6:1"}));
}

TEST(GroupPortClients, ControlPassesToTheLongestConnectedClient) {
    Port p(3);
    auto first = Join(p);
    auto second = Join(p);
    auto third = Join(p);
    EXPECT_EQ(p.Count(kControlPassed), 0) << "the first client takes control without an event";
    const auto addresses = p.Strings(kClientConnected);
    ASSERT_EQ(addresses.size(), 3u);

    first.reset();
    ASSERT_TRUE(p.WaitForEvent(kControlPassed));
    EXPECT_EQ(p.Strings(kControlPassed), std::vector<std::string>{addresses[1]});
    EXPECT_EQ(third->AckOf(third->Send(kWrite3)).responseCode, msgset::kNakNotController);
    EXPECT_EQ(second->AckOf(second->Send(kWrite3)).responseCode, 0);
    EXPECT_EQ(p.receiver.Writes(), std::vector<std::string>{"3:100"});

    // A listener leaving changes nothing.
    third.reset();
    ASSERT_TRUE(p.WaitForEvent(kClientClosed, 2));
    EXPECT_EQ(p.Count(kControlPassed), 1);
    EXPECT_EQ(p.Strings(kClientClosed), (std::vector<std::string>{addresses[0], addresses[2]}));
}

TEST(GroupPortClients, ControlNetworkKeepsOthersListening) {
    {
        // Loopback clients are outside 192.0.2.0/24: nobody controls.
        Port p(2, "192.0.2.0/24");
        auto a = Join(p);
        EXPECT_EQ(a->AckOf(a->Send(kWrite3)).responseCode, msgset::kNakNotController);
        EXPECT_TRUE(p.receiver.Writes().empty());
    }
    {
        Port p(2, "127.0.0.0/8");
        auto a = Join(p);
        EXPECT_EQ(a->AckOf(a->Send(kWrite3)).responseCode, 0);
    }
}

TEST(GroupPortClients, ControlNetworkText) {
    struct Case {
        const char* text;
        bool valid;
        const char* peer;
        bool contains;
    };
    const Case cases[] = {
        {"192.0.2.0/24", true, "192.0.2.77:4000", true},
        {"192.0.2.0/24", true, "192.0.3.1:4000", false},
        {"192.0.2.0/24", true, "[::ffff:192.0.2.9]:4000", true},  // IPv4 client on an IPv6 listener
        {"192.0.2.7", true, "192.0.2.7:1", true},
        {"192.0.2.7", true, "192.0.2.8:1", false},
        {"10.0.0.0/0", true, "198.51.100.1:1", true},
        {"2001:db8::/32", true, "[2001:db8:1::5]:6666", true},
        {"2001:db8::/32", true, "[2001:db9::5]:6666", false},
        {"2001:db8::/32", true, "192.0.2.1:5", false},
        {"192.0.2.0/25", true, "192.0.2.200:1", false},
        {"192.0.2.0/33", false, "", false},
        {"192.0.2.0/", false, "", false},
        {"192.0.2.0/+8", false, "", false},
        {"host.example/24", false, "", false},
        {"", false, "", false},
        {"2001:db8::/129", false, "", false},
    };
    for (const Case& c : cases) {
        ControlNetwork n;
        EXPECT_EQ(ControlNetwork::Parse(c.text, n), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(n.Contains(c.peer), c.contains) << c.text << " " << c.peer;
        }
    }
}

TEST(GroupPortClients, AConnectionBeyondTheLimitIsClosedAtOnce) {
    Port p(2);
    auto a = Join(p);
    auto b = Join(p);
    Client extra(p.port);
    EXPECT_TRUE(extra.Closed()) << "the third connection was kept waiting";
    ASSERT_TRUE(p.WaitForEvent(kTurnedAway));
    const auto turned = p.Strings(kTurnedAway);
    ASSERT_EQ(turned.size(), 1u);
    EXPECT_EQ(turned[0].rfind("127.0.0.1:", 0), 0u) << turned[0];
    // The two served clients go on.
    ASSERT_TRUE(p.receiver.PushGroup(1, 2, 3, 4));
    EXPECT_EQ(a->Next().kind, Kind::Group);
    EXPECT_EQ(b->Next().kind, Kind::Group);
    // A place that frees up is taken by the next.
    a.reset();
    ASSERT_TRUE(p.WaitForEvent(kClientClosed));
    auto c = Join(p);
}

// Sixty-four clients at once, the sixty-fifth turned away, and all of them
// coming and going round after round: every socket is released (the
// descriptors stay as they were) and the receiver opens and closes once a
// round.
TEST(GroupPortClients, SixtyFourClientsComeAndGoWithoutLeaks) {
    Port p(64);
    constexpr int kRounds = 20;
    int before = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<loopback::Socket> clients;
        for (int i = 0; i < 64; ++i) clients.push_back(loopback::Connect(p.port));
        ASSERT_TRUE(p.WaitForEvent(kClientConnected, 64L * (round + 1))) << "round " << round;
        const loopback::Socket extra = loopback::Connect(p.port);
        EXPECT_TRUE(loopback::PeerClosed(extra)) << "round " << round;
        loopback::Close(extra);
        EXPECT_EQ(p.server.ClientCount(), 64u);
        for (const loopback::Socket c : clients) loopback::Close(c);
        ASSERT_TRUE(p.WaitForEvent(kClientClosed, 64L * (round + 1))) << "round " << round;
        ASSERT_TRUE(loopback::WaitFor([&] { return p.receiver.Closes() == round + 1; }));
        // The first round settles what the process holds besides.
        if (round == 0) before = loopback::OpenDescriptorCount();
    }
    // The count drops after the close event is written, on the server's
    // thread: wait for it rather than read it the moment the event is seen.
    EXPECT_TRUE(loopback::WaitFor([&] { return p.server.ClientCount() == 0; }));
    EXPECT_EQ(p.Count(kTurnedAway), kRounds);
    EXPECT_EQ(p.receiver.Opens(), kRounds);
    EXPECT_EQ(loopback::OpenDescriptorCount(), before);
}

TEST(GroupPortClients, OneClientByDefault) {
    FakeReceiver receiver;
    FakeClock clock{1000};
    UecpServerThread server{clock, receiver};
    EXPECT_EQ(server.GetMaxClients(), 1u);
    EXPECT_FALSE(server.SetMaxClients(0));
    EXPECT_FALSE(server.SetMaxClients(65));
    EXPECT_TRUE(server.SetMaxClients(64));
    EXPECT_FALSE(server.SetControlNetwork("nowhere"));
}

// One client stops reading while groups pour in; it is dropped by the
// stall rule, and the others receive every group in order.
TEST(GroupPortClients, AStalledClientIsDroppedWhileTheOthersLoseNothing) {
    Port p(4);
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(Join(p));
    const loopback::Socket stalled = loopback::Connect(p.port, 4096);  // never reads
    ASSERT_TRUE(p.WaitForEvent(kClientConnected, 4));

    // Far more than the stalled client's socket buffers hold, less than a
    // backlog: it is the stall rule that drops it.
    constexpr uint32_t kGroups = 40000;
    std::thread feeder([&] {
        for (uint32_t i = 0; i < kGroups; ++i) {
            EXPECT_TRUE(p.receiver.PushGroup(static_cast<uint16_t>(i), static_cast<uint16_t>(i >> 16), 3, 4));
            if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> reading;
    std::vector<uint32_t> received(readers.size(), 0);
    std::vector<int> faults(readers.size(), 0);
    for (size_t r = 0; r < readers.size(); ++r) {
        reading.emplace_back([&, r] {
            unsigned char sqc = 2;
            for (uint32_t i = 0; i < kGroups; ++i) {
                Message m;
                if (readers[r]->c.Read(m, 20000) != uecpclient::Connection::ReadResult::Message) break;
                const uint32_t n = m.blocks[0] | static_cast<uint32_t>(m.blocks[1]) << 16;
                if (m.kind != Kind::Group || n != i || m.sqc != sqc) ++faults[r];
                sqc = After(sqc);
                ++received[r];
            }
        });
    }
    feeder.join();
    for (auto& t : reading) t.join();
    for (size_t r = 0; r < readers.size(); ++r) {
        EXPECT_EQ(faults[r], 0) << "reader " << r;
        EXPECT_EQ(received[r], kGroups) << "reader " << r;
    }
    EXPECT_EQ(p.Count(kClientClosed), 0);
    // Ten seconds on the server's clock with nothing taken.
    for (int s = 0; s < 80 && p.Count(kClientClosed) == 0; ++s) {
        p.clock.Advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(p.WaitForEvent(kClientClosed));
    EXPECT_EQ(p.Count(kClientClosed), 1);
    EXPECT_EQ(p.server.ClientCount(), 3u);
    loopback::Close(stalled);
}

// Records the receiver had to drop are written to the log once per burst,
// with their count.
TEST(GroupPortClients, DroppedRecordsAreReportedOncePerBurst) {
    Port p(1);
    auto a = Join(p);
    p.receiver.AddDropped(70);
    ASSERT_TRUE(p.receiver.PushGroup(1, 2, 3, 4));
    EXPECT_EQ(a->Next().kind, Kind::Group);
    p.receiver.AddDropped(5);
    ASSERT_TRUE(p.receiver.PushGroup(1, 2, 3, 4));
    EXPECT_EQ(a->Next().kind, Kind::Group);
    // A pass that sees no new losses ends the burst.
    ASSERT_TRUE(p.receiver.PushGroup(1, 2, 3, 4));
    EXPECT_EQ(a->Next().kind, Kind::Group);
    std::vector<std::string> warnings;
    ASSERT_TRUE(loopback::WaitFor([&] {
        warnings.clear();
        for (const auto& e : p.sink.Entries())
            if (e.entry.type == platform::kEventTypeWarning) warnings.push_back(e.entry.text);
        return !warnings.empty();
    }));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("75 receiver records dropped", 0), 0u) << warnings[0];
}

// When and by what the receiver is opened and closed, read per client (no
// alarm) or from the start to the stop (alarms configured).
TEST(GroupPortClients, TheReceiverIsOpenPerClientOrFromStartToStop) {
    struct Case {
        bool readWithoutClients;
        bool openWithNoClient;  // at the start, and again on arrival
        int closesWhenLastLeaves;
    };
    for (const Case& t : {Case{false, false, 1}, Case{true, true, 0}}) {
        SCOPED_TRACE(t.readWithoutClients ? "read without clients" : "read per client");
        Port p(2, "", t.readWithoutClients);
        if (t.openWithNoClient) {
            ASSERT_TRUE(loopback::WaitFor([&] { return p.receiver.IsOpen(); }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(p.receiver.IsOpen());
        }
        auto a = Join(p);
        auto b = Join(p);
        EXPECT_EQ(p.receiver.Opens(), 1);
        a.reset();
        b.reset();
        ASSERT_TRUE(p.WaitForEvent(kClientClosed, 2));
        EXPECT_EQ(p.receiver.Closes(), t.closesWhenLastLeaves);
        EXPECT_EQ(p.receiver.IsOpen(), t.openWithNoClient);

        // Removed and plugged in again with no client there.
        p.server.OnDeviceRemoved(FakeReceiver::kPath);
        EXPECT_FALSE(p.receiver.IsOpen());
        p.server.OnDeviceArrived(FakeReceiver::kPath);
        EXPECT_EQ(p.receiver.IsOpen(), t.openWithNoClient);
        p.server.OnDevicesLost();
        EXPECT_EQ(p.receiver.IsOpen(), t.openWithNoClient);

        // A client after that is served either way.
        auto c = Join(p);
        ASSERT_TRUE(p.receiver.PushGroup(0xD3A3, 7, 0, 0));
        const Message m = c->Next();
        EXPECT_EQ(m.kind, Kind::Group);
        EXPECT_EQ(m.blocks[1], 7);
        c.reset();
        ASSERT_TRUE(p.WaitForEvent(kClientClosed, 3));
        p.server.Stop();
        EXPECT_FALSE(p.receiver.IsOpen());
        EXPECT_EQ(p.Count(kDeviceOpened), p.receiver.Opens());
        // The stop closes it with its event (a removal has none of its own).
        EXPECT_EQ(p.Count(kDeviceClosed), t.readWithoutClients ? 1 : 2);
    }
}

// Read with no client, the records are taken all the same: more than the
// reader's queue holds go by without a drop, and none of them reaches a
// client that connects afterwards, whose share begins with its opening.
TEST(GroupPortClients, RecordsReadWithNoClientAreTakenAndNotReplayed) {
    Port p(2, "", true);
    ASSERT_TRUE(loopback::WaitFor([&] { return p.receiver.IsOpen(); }));
    const size_t kStep = Receiver::kMaxQueuedRecords / 2;
    auto readUnwatched = [&] {
        for (int step = 0; step < 3; ++step) {
            for (size_t i = 0; i < kStep; ++i) ASSERT_TRUE(p.receiver.PushGroup(0xD3A3, 0xBEEF, 0, 0));
            ASSERT_TRUE(p.receiver.PushStatus(0x11, 0x22, 9800));
            ASSERT_TRUE(loopback::WaitFor([&] { return p.receiver.QueuedGroups() == 0; }));
        }
    };
    auto expectFrom = [&](Client& client, uint16_t first, uint16_t last) {
        for (uint16_t i = first; i <= last; ++i) {
            const Message m = client.Next();
            ASSERT_EQ(m.kind, Kind::Group);
            EXPECT_EQ(m.blocks[1], i);
        }
    };
    readUnwatched();
    auto a = Join(p);
    for (uint16_t i = 1; i <= 3; ++i) ASSERT_TRUE(p.receiver.PushGroup(0xD3A3, i, 0, 0));
    expectFrom(*a, 1, 3);

    // After the last client left, the same again.
    a.reset();
    ASSERT_TRUE(p.WaitForEvent(kClientClosed));
    readUnwatched();
    auto b = Join(p);
    for (uint16_t i = 4; i <= 6; ++i) ASSERT_TRUE(p.receiver.PushGroup(0xD3A3, i, 0, 0));
    expectFrom(*b, 4, 6);

    EXPECT_EQ(p.receiver.DroppedRecords(), 0u);
    b.reset();
    ASSERT_TRUE(p.WaitForEvent(kClientClosed, 2));
    p.server.Stop();
    for (const auto& e : p.sink.Entries())
        EXPECT_NE(e.entry.type, platform::kEventTypeWarning) << e.entry.text;
}

// A port that cannot be had yet does not stop the reading: the records are
// taken while the server waits to try the port again.
TEST(GroupPortClients, RecordsAreTakenWhileThePortCannotBeHad) {
    uint16_t busy = 0;
    const loopback::Socket occupied = loopback::OccupyPort(busy);
    FakeReceiver receiver;
    FakeClock clock{100000};
    UecpServerThread server{clock, receiver};
    server.SetReadWithoutClients(true);
    server.Start(busy, nullptr);
    ASSERT_TRUE(loopback::WaitFor([&] { return receiver.IsOpen(); }));
    for (int step = 0; step < 3; ++step) {
        for (size_t i = 0; i < Receiver::kMaxQueuedRecords / 2; ++i) ASSERT_TRUE(receiver.PushGroup(0xD3A3, 1, 0, 0));
        ASSERT_TRUE(loopback::WaitFor([&] { return receiver.QueuedGroups() == 0; }));
    }
    EXPECT_EQ(receiver.DroppedRecords(), 0u);
    EXPECT_EQ(server.ListeningPort(), 0);
    server.Stop();
    EXPECT_FALSE(receiver.IsOpen());
    loopback::Close(occupied);
}

}  // namespace
