#include "mqtt/publisher.h"

#include <algorithm>

#include "mqtt/payloads.h"
#include "platform/event_sink.h"
#include "platform/wipe.h"

namespace mqtt {

namespace {
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
// How long a clean stop waits for the broker to take "offline".
constexpr uint32_t kStopGraceMs = 2000;

void Wipe(std::string& text) {
    // The whole buffer: a short string moved away leaves its characters
    // in the object.
    platform::WipeMemory(text.data(), text.capacity());
    text.clear();
    text.shrink_to_fit();
}
}  // namespace

Publisher::Publisher(Settings&& s, std::unique_ptr<Transport> t, Clock& c, alarms::WallClock& w,
                     platform::EventLog* log)
    : settings(std::move(s)), transport(std::move(t)), clock(c), wall(w), eventLog(log) {
    Wipe(s.connect.password);
    settings.connect.willTopic = Topic("availability");
    settings.connect.willPayload = kOffline;
    MutexLock hold(outboxLock);
    alarmsPayload = AlarmsJson({});
}

Publisher::~Publisher() {
    Stop();
    Wipe(settings.connect.password);
}

platform::Status Publisher::Start() {
    if (thread.joinable()) return {};
    if (!wake) {
        const platform::Status made = Event::Create(false, wake);
        if (!made) return made.WithContext("start the MQTT publisher");
    }
    stopping = false;
    nextAttempt = clock.TickCount();
    thread = std::thread([this] { Run(); });
    return {};
}

void Publisher::Stop() {
    if (!thread.joinable()) return;
    stopping = true;
    wake->Set();
    thread.join();
    Wipe(settings.connect.password);
}

bool Publisher::Connected() const {
    MutexLock hold(outboxLock);
    return connected;
}

void Publisher::OnGroup(const uint8_t* e) {
    const uint16_t blocks[4] = {
        static_cast<uint16_t>(e[0] << 8 | e[1]), static_cast<uint16_t>(e[2] << 8 | e[3]),
        static_cast<uint16_t>(e[4] << 8 | e[5]), static_cast<uint16_t>(e[6] << 8 | e[7])};
    const uint32_t now = clock.TickCount();
    SpinLockHold hold(groupLock);
    decoder.Feed(blocks, e[8]);
    window.Count(e[8] != 0, now);
    ++groupsSeen;
    lastGroupTick = now;
    if (!settings.groups) return;
    if (batchGroups >= kMaxBatchGroups) {
        ++batchOverflow;
        return;
    }
    if (batchGroups == 0) batchFirstTick = now;
    AppendGroup(batch, e);
    ++batchGroups;
}

void Publisher::OnAlarm(const alarms::Transition& t,
                        const std::vector<alarms::ActiveAlarm>& active) {
    const int64_t utc = wall.UtcSeconds();
    MutexLock hold(outboxLock);
    alarmsPayload = AlarmsJson(active);
    // The retained topic is current once connected again; only a live
    // connection takes it now.
    if (connected) Send({Topic("alarms"), alarmsPayload, 1, true}, clock.TickCount());
    Enqueue({Topic("events"), EventJson(t, utc), 1, false});
}

void Publisher::Enqueue(Message m) {
    const uint32_t now = clock.TickCount();
    if (outbox.size() >= kOutboxMessages || outboxBytes + m.payload.size() > kOutboxBytes) {
        Drop(now);
        return;
    }
    outboxBytes += m.payload.size();
    outbox.push_back(std::move(m));
    if (connected) Flush();
}

void Publisher::Drop(uint32_t now) {
    ++droppedPending;
    ++droppedTotal;
    lastDropTick = now;
}

void Publisher::Flush() {
    const uint32_t now = clock.TickCount();
    while (connected && !outbox.empty() && inFlight.size() < kMaxInFlight) {
        Message m = std::move(outbox.front());
        outbox.pop_front();
        outboxBytes -= m.payload.size();
        Send(std::move(m), now);
    }
}

void Publisher::Send(Message m, uint32_t now) {
    const int mid = transport->Publish(m.topic, m.payload, m.qos, m.retain);
    if (mid < 0) {
        // Not taken: the connection is going. A retained message is sent
        // again on the next connection; anything else waits in the outbox.
        if (!m.retain) {
            outboxBytes += m.payload.size();
            outbox.push_front(std::move(m));
        }
        return;
    }
    if (m.qos > 0) inFlight[mid] = InFlight{std::move(m), now};
}

void Publisher::Run() {
    lastTurn = clock.TickCount();
    while (!stopping) {
        uint32_t now = clock.TickCount();
        if (!connecting && !Connected() && static_cast<int32_t>(now - nextAttempt) >= 0)
            TryConnect(now);
        if (connecting || Connected()) {
            const LoopResult r = transport->Loop(WaitMs(now));
            now = clock.TickCount();
            {
                MutexLock hold(outboxLock);
                for (int mid : r.acknowledged) inFlight.erase(mid);
                Flush();
            }
            if (r.connected) Connected(now);
            if (r.failure != Failure::kNone) {
                Failed(r.failure, r.reason, now);
            } else if (connecting && ElapsedMs(now, connectStarted) >= kAnswerTimeoutMs) {
                Failed(Failure::kNetwork, "the broker did not answer", now);
            } else {
                bool stale = false;
                {
                    MutexLock hold(outboxLock);
                    for (const auto& [mid, f] : inFlight)
                        if (ElapsedMs(now, f.sentAt) >= kAnswerTimeoutMs) stale = true;
                }
                if (stale)
                    Failed(Failure::kNetwork, "the broker did not acknowledge a message in time",
                           now);
            }
        } else {
            wake->Wait(WaitMs(now));
            now = clock.TickCount();
        }
        PublishDue(now, false);
        ReportDrops(now, false);
    }
    const uint32_t now = clock.TickCount();
    if (Connected()) {
        int mid;
        {
            MutexLock hold(outboxLock);
            mid = transport->Publish(Topic("availability"), kOffline, 1, true);
        }
        // Turns of 100 ms, counted rather than timed: the stop never
        // waits longer than this for a broker that does not answer.
        for (uint32_t turn = 0; mid >= 0 && turn < kStopGraceMs / 100; ++turn) {
            const LoopResult r = transport->Loop(100);
            if (std::find(r.acknowledged.begin(), r.acknowledged.end(), mid) !=
                r.acknowledged.end())
                break;
            if (r.failure != Failure::kNone) break;
        }
    }
    transport->Disconnect();
    {
        MutexLock hold(outboxLock);
        connected = false;
        inFlight.clear();
    }
    connecting = false;
    ReportDrops(now, true);
}

int Publisher::WaitMs(uint32_t now) const {
    // Once a second for the state and the groups' batch; while out of
    // reach, until the next attempt.
    // With no group in the last turn, every second turn: an idle receiver
    // costs half a wake-up a second, and a change of its presence or of
    // the clients shows within two.
    const uint32_t turnMs = idleTurn ? 2000 : 1000;
    const uint32_t sinceTurn = ElapsedMs(now, lastTurn);
    int wait = sinceTurn >= turnMs ? 0 : static_cast<int>(turnMs - sinceTurn);
    if (!connecting && !Connected()) {
        const int32_t untilAttempt = static_cast<int32_t>(nextAttempt - now);
        wait = std::max(0, std::min(untilAttempt, 1000));
    }
    return wait;
}

void Publisher::TryConnect(uint32_t now) {
    Failure failure = Failure::kNone;
    std::string reason;
    if (transport->Connect(settings.connect, failure, reason)) {
        connecting = true;
        connectStarted = now;
        return;
    }
    Failed(failure, reason, now);
}

void Publisher::Connected(uint32_t now) {
    connecting = false;
    retryMs = kFirstRetryMs;
    if (eventLog != nullptr && (outage || !everConnected))
        eventLog->Report(platform::kEventTypeInformation, kConnectedEvent,
                         ToText(settings.connect.url));
    outage = false;
    everConnected = true;
    {
        MutexLock hold(outboxLock);
        connected = true;
        // The retained topics first, so that a dashboard is current at once.
        Send({Topic("availability"), kOnline, 1, true}, now);
        Send({Topic("alarms"), alarmsPayload, 1, true}, now);
    }
    lastState.clear();
    PublishDue(now, true);
    MutexLock hold(outboxLock);
    Flush();
}

void Publisher::Failed(Failure failure, const std::string& reason, uint32_t now) {
    transport->Disconnect();
    connecting = false;
    {
        MutexLock hold(outboxLock);
        connected = false;
        // What the broker never acknowledged goes out again, in its order;
        // the retained topics are sent afresh on the next connection.
        std::vector<Message> again;
        for (auto& [mid, f] : inFlight)
            if (!f.message.retain) again.push_back(std::move(f.message));
        inFlight.clear();
        for (auto it = again.rbegin(); it != again.rend(); ++it) {
            outboxBytes += it->payload.size();
            outbox.push_front(std::move(*it));
        }
    }
    if (!outage && eventLog != nullptr) {
        const uint32_t id = failure == Failure::kLogin ? kLoginRefusedEvent
                            : failure == Failure::kTls ? kTlsFailedEvent
                                                       : kLostEvent;
        eventLog->Report(platform::kEventTypeWarning, id, ToText(settings.connect.url), reason);
    }
    outage = true;
    nextAttempt = now + retryMs;
    retryMs = std::min(retryMs * 2, kLastRetryMs);
}

void Publisher::PublishDue(uint32_t now, bool force) {
    if (!force && ElapsedMs(now, lastTurn) < (idleTurn ? 2000u : 1000u)) return;
    const uint32_t passed = ElapsedMs(now, lastTurn);
    lastTurn = now;
    StateExtras extras;
    std::string state;
    std::string groups;
    uint32_t firstTick = 0;
    uint64_t overflow = 0;
    {
        SpinLockHold hold(groupLock);
        // The rate over the last turn: a second, or more after a long wait.
        if (passed > 0 && !force)
            groupsPerSecond = static_cast<double>(groupsSeen - groupsAtLastTurn) * 1000.0 / passed;
        // The last group's time is fixed when it is first seen, so that a
        // state with no new group stays the same.
        if (groupsSeen != groupsAtLastTurn)
            lastGroupUtc = wall.UtcSeconds() - ElapsedMs(now, lastGroupTick) / 1000;
        if (!force) {
            idleTurn = groupsSeen == groupsAtLastTurn && batchGroups == 0;
            groupsAtLastTurn = groupsSeen;
        }
        const rds::ErrorWindow::Totals totals = window.Sum(now);
        if (totals.groups > 0)
            extras.errorPercent =
                100.0 * static_cast<double>(totals.errored) / static_cast<double>(totals.groups);
        extras.groupsPerSecond = groupsPerSecond;
        extras.lastGroupUtc = lastGroupUtc;
        extras.receiverPresent = receiverPresent;
        extras.clients = clientCount ? clientCount() : 0;
        state = StateJson(decoder, extras);
        groups.swap(batch);
        firstTick = batchFirstTick;
        batchGroups = 0;
        overflow = batchOverflow;
        batchOverflow = 0;
    }
    MutexLock hold(outboxLock);
    for (uint64_t i = 0; i < overflow; ++i) Drop(now);
    if (!groups.empty()) {
        const int64_t firstUtc = wall.UtcSeconds() - ElapsedMs(now, firstTick) / 1000;
        Enqueue({Topic("groups"), GroupsJson(firstUtc, groups), 0, false});
    }
    if (!connected || state == lastState) return;
    // At most once a second: a turn comes no more often.
    lastState = state;
    Send({Topic("state"), state, 1, true}, now);
}

void Publisher::ReportDrops(uint32_t now, bool final) {
    uint64_t count = 0;
    {
        MutexLock hold(outboxLock);
        if (droppedPending == 0 || (!final && ElapsedMs(now, lastDropTick) < kDropQuietMs)) return;
        count = droppedPending;
        droppedPending = 0;
    }
    if (eventLog != nullptr)
        eventLog->Report(platform::kEventTypeWarning, kDroppedEvent, std::to_string(count));
}

}  // namespace mqtt
