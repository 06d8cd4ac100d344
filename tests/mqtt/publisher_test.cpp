// The publisher against a scripted transport: what goes out on connecting
// and on a clean stop, the backoff and the one warning per outage, the
// bounded outbox, messages the broker never acknowledged, the state's
// pace, the groups' batches, and a broker that holds its loop while the
// reader and the alarms go on.
#include "mqtt/publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/event_sink.h"
#include "tests/mqtt/fake_transport.h"

namespace {

struct Written {
    uint16_t type;
    uint32_t id;
    std::vector<std::string> strings;
};

// The publisher's thread writes here while a test reads, so entries are added under the lock and
// With returns copies. The strings keep the order of the call: for a lost connection the broker's
// URL is first and the reason second.
class RecordingLog final : public platform::EventLog {
public:
    bool Report(uint16_t type, uint32_t id) override { return Add({type, id, {}}); }
    bool Report(uint16_t type, uint32_t id, const std::string& s1) override {
        return Add({type, id, {s1}});
    }
    bool Report(uint16_t type, uint32_t id, const std::string& s1, const std::string& s2) override {
        return Add({type, id, {s1, s2}});
    }
    bool ReportText(uint16_t type, const std::string& text) override {
        // A text report brings no id of its own, so it is stored under this fixed one and With can
        // still find it.
        return Add({type, 0x40000210, {text}});
    }
    std::vector<Written> With(uint32_t id) {
        MutexLock hold(lock);
        std::vector<Written> out;
        for (const Written& w : entries)
            if (w.id == id) out.push_back(w);
        return out;
    }

private:
    bool Add(Written w) {
        MutexLock hold(lock);
        entries.push_back(std::move(w));
        return true;
    }
    Mutex lock;
    std::vector<Written> entries GUARDED_BY(lock);
};

// Wall time stands still, so any difference between the times in the payloads has to come from the
// tick clock.
struct FixedWall final : alarms::WallClock {
    int64_t UtcSeconds() override { return 1765800000; }  // 2025-12-15 12:00:00 UTC
};

// Waits (a generous bound, not a speed check) for the publisher's thread.
template <typename Pred>
bool Until(Pred pred) {
    // About five seconds of real time at least. The fake clock is not moved here, so this suits
    // only what the thread does without scripted time passing; for the rest there are AdvanceUntil
    // and Pass.
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

const char* kPrefix = "orvelbridge/site1/rx";

// Wires a publisher to the scripted transport, clocks and log without starting it, so that a test
// can set a refusal before the first attempt. The publisher owns the transport, and the raw
// pointer beside it is good only as long as the publisher lives.
struct Harness {
    explicit Harness(bool groups = false) {
        mqtt::Settings s;
        s.connect.url = {false, "broker.example", 1883};
        s.connect.user = "site1";
        // The test of refused logins searches the logged strings for the start of this password,
        // so the two must be changed together.
        s.connect.password = "s3cret-password-long-enough-for-the-heap";
        s.prefix = kPrefix;
        s.groups = groups;
        auto t = std::make_unique<FakeTransport>(clock);
        // Taken before the move below, which leaves t empty.
        transport = t.get();
        publisher =
            std::make_unique<mqtt::Publisher>(std::move(s), std::move(t), clock, wall, &log);
    }
    // Moves the clock in steps until pred holds.
    template <typename Pred>
    bool AdvanceUntil(Pred pred, uint32_t stepMs, uint32_t limitMs) {
        // The condition is tested before each step, so nothing is added once it holds. Wake makes
        // the thread look at the moved clock at once, and the step's size bounds how late it can
        // notice a deadline: with 250 ms steps, a wait of 1000 ms may be seen as slightly longer.
        for (uint32_t passed = 0; passed <= limitMs; passed += stepMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (pred()) return true;
            clock.Advance(stepMs);
            publisher->Wake();
        }
        return false;
    }
    // Moves the clock in small steps, letting the thread see each.
    void Pass(uint32_t ms) {
        // Time passes in whole steps of 100 ms, so 250 would pass 300. One big jump would let
        // several deadlines fall due together and hide their order.
        for (uint32_t i = 0; i < ms; i += 100) {
            clock.Advance(100);
            publisher->Wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool Up() {
        return Until([&] { return publisher->Connected(); });
    }

    // The clocks and the log are declared before the publisher because members are destroyed in
    // reverse order: the publisher, which was given all three, has to go first.
    FakeClock clock{5000};
    FixedWall wall;
    RecordingLog log;
    FakeTransport* transport = nullptr;
    std::unique_ptr<mqtt::Publisher> publisher;
};

// The text in seen is what tells one event from another in the payloads; the true makes it a
// raised alarm.
alarms::Transition Raise(const std::string& seen) { return {alarms::Kind::Pi, true, seen, "D3??"}; }

// One 0A group of R.ALFA's name on F099, segment i (0..3).
void PsGroup(int i, uint8_t* e, uint8_t errors = 0) {
    // The caller's buffer needs nine bytes, eight for the group and one for the errors. The index
    // is not checked, hence the i % 4 in the callers.
    static const uint8_t kGroups[4][8] = {{0xF0, 0x99, 0x00, 0x08, 0xE2, 0x84, 0x52, 0x2E},
                                          {0xF0, 0x99, 0x00, 0x09, 0x20, 0xCD, 0x41, 0x4C},
                                          {0xF0, 0x99, 0x00, 0x0E, 0xE2, 0x84, 0x46, 0x41},
                                          {0xF0, 0x99, 0x00, 0x0B, 0x20, 0xCD, 0x20, 0x20}};
    std::copy(kGroups[i], kGroups[i] + 8, e);
    e[8] = errors;
}

TEST(Publisher, ConnectsWithItsWillSendsTheRetainedTopicsFirstAndSaysOfflineOnAStop) {
    Harness h;
    h.publisher->Start();
    ASSERT_TRUE(h.Up());
    // The state is the third of the topics checked below, so once it is there the two before it
    // have gone out as well.
    ASSERT_TRUE(Until([&] { return h.transport->On("/state").size() == 1; }));
    const auto attempts = h.transport->Attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].options.willTopic, std::string(kPrefix) + "/availability");
    EXPECT_EQ(attempts[0].options.willPayload, "offline");
    EXPECT_EQ(attempts[0].options.user, "site1");

    const auto sent = h.transport->Messages();
    ASSERT_GE(sent.size(), 3u);
    const std::string topics[] = {"/availability", "/alarms", "/state"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].topic, kPrefix + topics[i]);
        EXPECT_TRUE(sent[i].retain) << sent[i].topic;
        EXPECT_EQ(sent[i].qos, 1) << sent[i].topic;
    }
    EXPECT_EQ(sent[0].payload, "online");
    EXPECT_EQ(sent[1].payload, R"({"active":[]})");
    EXPECT_NE(sent[2].payload.find(R"("pi":null)"), std::string::npos) << sent[2].payload;
    ASSERT_EQ(h.log.With(mqtt::kConnectedEvent).size(), 1u);
    EXPECT_EQ(h.log.With(mqtt::kConnectedEvent)[0].strings[0], "mqtt://broker.example:1883");

    // The messages are read straight after this without waiting, so "offline" must be out by the
    // time Stop returns. It has to be published explicitly because a broker discards the will on a
    // clean disconnect.
    h.publisher->Stop();
    const auto after = h.transport->Messages();
    EXPECT_EQ(after.back().topic, std::string(kPrefix) + "/availability");
    EXPECT_EQ(after.back().payload, "offline");
    EXPECT_TRUE(after.back().retain);
    EXPECT_GE(h.transport->Disconnects(), 1);
    EXPECT_TRUE(h.log.With(mqtt::kLostEvent).empty()) << "a clean stop is no outage";
}

TEST(Publisher, RetriesWithABackoffCappedAtAMinuteAndWarnsOncePerOutage) {
    Harness h;
    h.transport->Refuse(mqtt::Failure::kNetwork, "Connection refused");
    h.publisher->Start();
    // Nine attempts give the eight gaps to check. Their waits add up to 183 seconds of scripted
    // time, well inside the limit of 400.
    ASSERT_TRUE(h.AdvanceUntil([&] { return h.transport->Attempts().size() >= 9; }, 250, 400000));
    const auto attempts = h.transport->Attempts();
    // The wait doubles from one second; after 32000 it would be 64000, and the cap makes it 60000
    // from there on.
    const uint32_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (size_t i = 0; i < 8; ++i) {
        const uint32_t gap = attempts[i + 1].at - attempts[i].at;
        EXPECT_GE(gap, expected[i]) << "attempt " << i + 1;
        // The allowance is two steps of the clock, since the thread can see a deadline only after
        // a step has passed it.
        EXPECT_LE(gap, expected[i] + 500) << "attempt " << i + 1;
    }
    const auto warnings = h.log.With(mqtt::kLostEvent);
    // Nine failed attempts in a row make a single outage, so one warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].strings,
              (std::vector<std::string>{"mqtt://broker.example:1883", "Connection refused"}));

    // The broker comes back: one event on return, and the next outage
    // starts again from a second's wait with a warning of its own.
    h.transport->Refuse(mqtt::Failure::kNone, "");
    // The wait already running can be a full minute, so the limit is a little above that.
    ASSERT_TRUE(h.AdvanceUntil([&] { return h.publisher->Connected(); }, 250, 61000));
    EXPECT_EQ(h.log.With(mqtt::kConnectedEvent).size(), 1u);
    const size_t before = h.transport->Attempts().size();
    h.transport->Lose("the connection was closed");
    // The loss comes from the next turn of the loop, so the clock need not move for it.
    ASSERT_TRUE(Until([&] { return !h.publisher->Connected(); }));
    ASSERT_TRUE(h.AdvanceUntil([&] { return h.transport->Attempts().size() > before; }, 250, 5000));
    // At most about 61 seconds for the return, then a wait of one second with some slack, 67.5
    // seconds in all. Had the backoff not started over, two waits of a minute would make about
    // 120.
    EXPECT_LE(h.transport->Attempts().back().at - attempts.back().at, 61000u + 1500u + 5000u);
    ASSERT_TRUE(h.AdvanceUntil([&] { return h.publisher->Connected(); }, 250, 5000));
    EXPECT_EQ(h.log.With(mqtt::kLostEvent).size(), 2u);
    EXPECT_EQ(h.log.With(mqtt::kConnectedEvent).size(), 2u);
    // Current again: a fresh "online" went out after the return.
    EXPECT_EQ(h.transport->On("/availability").back().payload, "online");
}

TEST(Publisher, ARefusedLoginOrHandshakeHasItsOwnEventAndIsTriedAgain) {
    const struct {
        mqtt::Failure failure;
        uint32_t event;
    } cases[] = {
        {mqtt::Failure::kLogin, mqtt::kLoginRefusedEvent},
        {mqtt::Failure::kTls, mqtt::kTlsFailedEvent},
    };
    for (const auto& c : cases) {
        Harness h;
        h.transport->Refuse(c.failure, "refused for the test");
        h.publisher->Start();
        // Connect accepts these attempts and the refusal comes from the loop, so this covers the
        // other way to fail. Three attempts with one event show that the retries go on without
        // repeating the report.
        ASSERT_TRUE(h.AdvanceUntil([&] { return h.transport->Attempts().size() >= 3; }, 250, 20000))
            << std::hex << c.event << " " << h.transport->Attempts().size();
        const auto events = h.log.With(c.event);
        ASSERT_EQ(events.size(), 1u) << std::hex << c.event;
        EXPECT_EQ(events[0].strings[1], "refused for the test");
        EXPECT_TRUE(h.log.With(mqtt::kConnectedEvent).empty());
        // The reason and the broker's URL may be logged, but no string of the event may hold the
        // password.
        for (const Written& w : h.log.With(c.event))
            for (const std::string& s : w.strings) EXPECT_EQ(s.find("s3cret"), std::string::npos);
    }
}

TEST(Publisher, TheOutboxKeepsEventsThroughAnOutageInOrderAndCountsWhatDidNotFit) {
    Harness h;
    h.transport->Refuse(mqtt::Failure::kNetwork, "Connection refused");
    h.publisher->Start();
    // The outage has to have begun first, so that the outbox fills while nothing can leave it.
    ASSERT_TRUE(Until([&] { return h.transport->Attempts().size() == 1; }));
    const size_t extra = 5;
    for (size_t i = 0; i < mqtt::Publisher::kOutboxMessages + extra; ++i)
        h.publisher->OnAlarm(Raise(std::to_string(i)), {});
    // Checked without waiting: OnAlarm itself counts what does not fit, on the caller's thread.
    EXPECT_EQ(h.publisher->Dropped(), extra);

    h.transport->Refuse(mqtt::Failure::kNone, "");
    ASSERT_TRUE(h.AdvanceUntil([&] { return h.publisher->Connected(); }, 250, 5000));
    ASSERT_TRUE(Until(
        [&] { return h.transport->On("/events").size() == mqtt::Publisher::kOutboxMessages; }));
    const auto events = h.transport->On("/events");
    for (size_t i = 0; i < events.size(); ++i) {
        // The numbers run from 0 without a gap, so a full outbox turns away the newcomers and
        // keeps what it already holds.
        ASSERT_NE(events[i].payload.find("\"seen\":\"" + std::to_string(i) + "\""),
                  std::string::npos)
            << events[i].payload;
        EXPECT_FALSE(events[i].retain);
        EXPECT_EQ(events[i].qos, 1);
    }
    // One report for the burst, with its count, once it is over.
    h.Pass(6000);
    ASSERT_TRUE(Until([&] { return h.log.With(mqtt::kDroppedEvent).size() == 1; }));
    EXPECT_EQ(h.log.With(mqtt::kDroppedEvent)[0].strings[0], std::to_string(extra));
    // A second quiet spell shows that a count once reported is not reported again.
    h.Pass(6000);
    EXPECT_EQ(h.log.With(mqtt::kDroppedEvent).size(), 1u);
}

TEST(Publisher, EventsTheBrokerNeverAcknowledgedGoOutAgainAfterTheReturn) {
    Harness h;
    h.publisher->Start();
    ASSERT_TRUE(h.Up());
    h.transport->Acknowledge(false);
    for (int i = 0; i < 3; ++i) h.publisher->OnAlarm(Raise("e" + std::to_string(i)), {});
    ASSERT_TRUE(Until([&] { return h.transport->On("/events").size() == 3; }));
    h.transport->Acknowledge(true);
    h.transport->Lose("the connection was closed");
    ASSERT_TRUE(Until([&] { return !h.publisher->Connected(); }));
    ASSERT_TRUE(h.AdvanceUntil([&] { return h.transport->On("/events").size() == 6; }, 250, 5000));
    const auto events = h.transport->On("/events");
    // The repeats keep their payload and order. A subscriber may therefore get an event twice,
    // which QoS 1 allows.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(events[3 + i].payload, events[i].payload);
    // And the alarms' retained topic is the current one after the return.
    h.publisher->OnAlarm(Raise("late"), {{alarms::Kind::Pi, 1765800000, "late"}});
    // The second argument of OnAlarm lists the active alarms and feeds this topic. Taking back()
    // is fine here, as one such message went out on connecting.
    ASSERT_TRUE(Until([&] {
        return h.transport->On("/alarms").back().payload.find("late") != std::string::npos;
    }));
}

TEST(Publisher, AnUnacknowledgedMessageEndsAConnectionThatWentSilent) {
    // A partition: nothing is refused and nothing arrives.
    Harness h;
    h.publisher->Start();
    ASSERT_TRUE(h.Up());
    h.transport->Acknowledge(false);
    h.publisher->OnAlarm(Raise("x"), {});
    h.Pass(mqtt::Publisher::kAnswerTimeoutMs + 1000);
    ASSERT_TRUE(Until([&] { return h.log.With(mqtt::kLostEvent).size() == 1; }));
    // The transport reports no failure in this test, so the reason is the publisher's own, from
    // its timer on the missing acknowledgement.
    EXPECT_EQ(h.log.With(mqtt::kLostEvent)[0].strings[1],
              "the broker did not acknowledge a message in time");
    EXPECT_GE(h.transport->Attempts().size(), 2u) << "and it connects again";
}

TEST(Publisher, StateAtMostOnceASecondOnlyWhenChangedAndGroupsInBatches) {
    Harness h(true);
    h.publisher->Start();
    ASSERT_TRUE(h.Up());
    ASSERT_TRUE(Until([&] { return h.transport->On("/state").size() == 1; }));
    uint8_t e[9];
    // Twelve groups are three rounds of the four segments. The one at i = 5 is segment 1 and
    // carries the error byte 0x30.
    for (int i = 0; i < 12; ++i) {
        PsGroup(i % 4, e, i == 5 ? 0x30 : 0);
        h.publisher->OnGroup(e);
    }
    // Real time for the thread to act while the scripted clock stands still, so only the pace can
    // be holding the state back.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(h.transport->On("/state").size(), 1u) << "no second state within the second";
    h.Pass(1000);
    ASSERT_TRUE(Until([&] { return h.transport->On("/state").size() == 2; }));
    const std::string state = h.transport->On("/state")[1].payload;
    EXPECT_NE(state.find(R"("pi":"F099","ps":"R.ALFA  ")"), std::string::npos) << state;
    ASSERT_TRUE(Until([&] { return h.transport->On("/groups").size() == 1; }));
    // The wall clock stays at 12:00:00, so the 11:59:59 expected below is that time less the first
    // group's age of 1000 ms on the tick clock.
    const auto batch = h.transport->On("/groups")[0];
    EXPECT_EQ(batch.qos, 0);
    EXPECT_FALSE(batch.retain);
    // The first group came a second before the batch went.
    EXPECT_EQ(
        batch.payload.rfind(
            R"({"time":"2025-12-15T11:59:59Z","groups":["F0990008E284522E","F099000920CD414C",)",
            0),
        0u)
        << batch.payload;
    // The error byte follows the group as a suffix in hex; the groups without errors, as in the
    // start checked above, have none.
    EXPECT_NE(batch.payload.find(R"("F099000920CD414C:30")"), std::string::npos) << batch.payload;

    // The rate falls to nothing: one more state; then nothing changes.
    h.Pass(1000);
    ASSERT_TRUE(Until([&] { return h.transport->On("/state").size() == 3; }));
    h.Pass(3000);
    // That nothing was sent cannot be waited for with Until, so the thread gets a fixed time in
    // which it could have sent something.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(h.transport->On("/state").size(), 3u);
    EXPECT_EQ(h.transport->On("/groups").size(), 1u) << "no empty batches";
}

TEST(Publisher, TheReaderAndTheAlarmsGoOnWhileTheBrokersLoopIsHeld) {
    Harness h(true);
    h.publisher->Start();
    ASSERT_TRUE(h.Up());
    h.transport->Hold(true);
    // Gives the publisher's thread time to enter the held loop before the groups come.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Were either to wait for the loop, this would never end.
    uint8_t e[9];
    for (int i = 0; i < 20000; ++i) {
        PsGroup(i % 4, e);
        h.publisher->OnGroup(e);
    }
    // Ten alarms fit the outbox, so the count of dropped items below is made up of groups alone.
    for (int i = 0; i < 10; ++i) h.publisher->OnAlarm(Raise("held"), {});
    h.transport->Hold(false);
    ASSERT_TRUE(Until([&] { return h.transport->On("/events").size() == 10; }));
    h.Pass(1000);
    // What did not fit the batch is counted, not waited for.
    EXPECT_TRUE(Until([&] {
        // The clock stood still during the burst, so no batch fell due to make room: one batch was
        // filled, and the rest of the 20000 was dropped.
        return h.publisher->Dropped() == 20000 - mqtt::Publisher::kMaxBatchGroups;
    })) << h.publisher->Dropped();
}

}  // namespace
