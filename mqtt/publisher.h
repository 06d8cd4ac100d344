#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_engine.h"
#include "device/orvel_device.h"
#include "mqtt/transport.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/event_log.h"
#include "platform/mutex.h"
#include "platform/spin_lock.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"
#include "rds/decoder.h"
#include "rds/error_window.h"

// Publishes a receiver's state, alarms, alarm events and (when asked) its
// groups to an MQTT broker, under one topic prefix:
//
//   availability  "online"/"offline", retained; the broker's last will
//                 says "offline" when the connection dies
//   state         retained JSON, when it changes, at most once a second
//   alarms        retained JSON of the active alarms
//   events        JSON of each raise and clear, not retained
//   groups        batches of groups, once a second, QoS 0 (off by default)
//
// Threads: the publisher owns one thread, which alone connects, runs the
// library's network loop and waits on the network. The reader hands in
// groups (OnGroup: a decode and an append under a spin lock nobody holds
// for long); the alarm monitor hands in raises and clears (OnAlarm: a
// bounded queue under a mutex, and a hand-off to the library that only
// queues); neither ever waits for the broker. A broker that is down, slow
// or unreachable costs them nothing: what does not fit the outbox is
// dropped and counted, and the count is reported once per burst.
namespace mqtt {

// Event numbers: the broker's name and the reason are the strings.
constexpr uint32_t kConnectedEvent = 0x40000270;
constexpr uint32_t kLostEvent = 0x80000271;
constexpr uint32_t kLoginRefusedEvent = 0x80000272;
constexpr uint32_t kTlsFailedEvent = 0x80000273;
// The number dropped is the string.
constexpr uint32_t kDroppedEvent = 0x80000274;

struct Settings {
    ConnectOptions connect;  // the will is filled in by the publisher
    std::string prefix;      // without a trailing '/'
    bool groups = false;
};

class Publisher final : public OrvelDevice::GroupTap {
public:
    // The outbox: events and group batches waiting for the broker.
    static constexpr size_t kOutboxMessages = 1000;
    static constexpr size_t kOutboxBytes = 1u << 20;
    // Handed to the library and not yet acknowledged.
    static constexpr size_t kMaxInFlight = 64;
    // Groups kept for the next batch (a second at a station's 11.4 is 12).
    static constexpr size_t kMaxBatchGroups = 256;
    static constexpr uint32_t kFirstRetryMs = 1000;
    static constexpr uint32_t kLastRetryMs = 60 * 1000;
    // A connection not accepted, or a message not acknowledged, within
    // this is taken for a broker out of reach.
    static constexpr uint32_t kAnswerTimeoutMs = 15 * 1000;
    // Drops further apart than this are separate bursts, each reported.
    static constexpr uint32_t kDropQuietMs = 5 * 1000;

    // eventLog may be null; not owned, and must outlive Stop. The password
    // is taken out of settings (what is left there is wiped) and wiped by
    // Stop.
    Publisher(Settings&& settings, std::unique_ptr<Transport> transport, Clock& clock,
              alarms::WallClock& wall, platform::EventLog* eventLog);
    ~Publisher() override;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // How many clients the group port serves; asked on the publisher's
    // thread. Set before Start.
    void SetClientCount(std::function<size_t()> count) { clientCount = std::move(count); }

    // Starts the publisher's thread. Fails, starting nothing, when its
    // wake-up event cannot be made (no descriptor or handle left).
    platform::Status Start();
    // Says "offline" itself (when connected), disconnects cleanly and ends
    // the thread.
    void Stop();

    void OnGroup(const uint8_t* entry) override EXCLUDES(groupLock);
    void SetReceiverPresent(bool present) { receiverPresent = present; }
    void OnAlarm(const alarms::Transition& t, const std::vector<alarms::ActiveAlarm>& active)
        EXCLUDES(outboxLock);

    // Looks at the clock again at once (a test that moved a fake clock);
    // nothing before the first Start.
    void Wake() {
        if (wake) wake->Set();
    }

    uint64_t Dropped() const { return droppedTotal; }
    bool Connected() const EXCLUDES(outboxLock);

private:
    struct Message {
        std::string topic;
        std::string payload;
        int qos = 1;
        bool retain = false;
    };
    struct InFlight {
        Message message;
        uint32_t sentAt = 0;
    };

    void Run();
    void TryConnect(uint32_t now);
    void Connected(uint32_t now);
    void Failed(Failure failure, const std::string& reason, uint32_t now);
    void PublishDue(uint32_t now, bool force);
    // Puts a message in the outbox (dropping it when full) and hands what
    // fits to the library while connected.
    void Enqueue(Message message) REQUIRES(outboxLock);
    void Flush() REQUIRES(outboxLock);
    void Send(Message message, uint32_t now) REQUIRES(outboxLock);
    void Drop(uint32_t now) REQUIRES(outboxLock);
    void ReportDrops(uint32_t now, bool final);
    std::string Topic(const char* name) const { return settings.prefix + "/" + name; }
    int WaitMs(uint32_t now) const;

    Settings settings;
    std::unique_ptr<Transport> transport;
    Clock& clock;
    alarms::WallClock& wall;
    platform::EventLog* const eventLog;
    std::function<size_t()> clientCount;
    std::atomic<bool> receiverPresent{false};

    // What the reader hands in.
    mutable SpinLock groupLock;
    rds::Decoder decoder GUARDED_BY(groupLock);
    rds::ErrorWindow window GUARDED_BY(groupLock);
    uint64_t groupsSeen GUARDED_BY(groupLock) = 0;
    uint32_t lastGroupTick GUARDED_BY(groupLock) = 0;
    std::string batch GUARDED_BY(groupLock);
    size_t batchGroups GUARDED_BY(groupLock) = 0;
    uint32_t batchFirstTick GUARDED_BY(groupLock) = 0;
    uint64_t batchOverflow GUARDED_BY(groupLock) = 0;

    mutable Mutex outboxLock;
    bool connected GUARDED_BY(outboxLock) = false;
    std::deque<Message> outbox GUARDED_BY(outboxLock);
    size_t outboxBytes GUARDED_BY(outboxLock) = 0;
    std::map<int, InFlight> inFlight GUARDED_BY(outboxLock);
    std::string alarmsPayload GUARDED_BY(outboxLock);
    uint64_t droppedPending GUARDED_BY(outboxLock) = 0;
    uint32_t lastDropTick GUARDED_BY(outboxLock) = 0;
    std::atomic<uint64_t> droppedTotal{0};

    // The publisher thread's own.
    bool connecting = false;
    bool outage = false;  // a warning has been written for the current outage
    bool everConnected = false;
    uint32_t connectStarted = 0;
    uint32_t nextAttempt = 0;
    uint32_t retryMs = kFirstRetryMs;
    std::string lastState;
    uint32_t lastTurn = 0;
    uint64_t groupsAtLastTurn = 0;
    double groupsPerSecond = 0;
    int64_t lastGroupUtc = -1;
    bool idleTurn = false;  // no group came in the last turn

    std::unique_ptr<Event> wake;  // made by the first Start and kept
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace mqtt
