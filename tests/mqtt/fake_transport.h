/*
 * Splits a connection attempt in two: Connect records it and marks it pending, and the next Loop
 * decides whether it comes up, except that a network refusal fails in Connect itself. Publish
 * records messages only while the connection is up and keeps the ids above QoS 0 until a Loop
 * hands them back as acknowledged. The script setters, the recorded results and the transport
 * calls share one lock, because the test and the publisher's thread use the object at the same
 * time.
 */
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/transport.h"
#include "platform/mutex.h"
#include "tests/support/fake_clock.h"

// A transport the test scripts: whether the broker takes the connection
// (and how it refuses it), whether it acknowledges, and a loop that can be
// held, as a broker that does not answer holds the real one. It records
// every connection attempt and every message.
class FakeTransport final : public mqtt::Transport {
public:
    struct Sent {
        std::string topic;
        std::string payload;
        int qos;
        bool retain;
        int mid;
    };
    // The time is the fake clock's tick count, so the gap between two attempts is in scripted
    // time, not real time.
    struct Attempt {
        uint32_t at;
        mqtt::ConnectOptions options;
    };

    explicit FakeTransport(FakeClock& clock) : clock(clock) {}

    // What the next attempts meet: kNone accepts.
    void Refuse(mqtt::Failure f, const std::string& why) {
        MutexLock hold(lock);
        refuse = f;
        reason = why;
    }
    // Ends the live connection at the next turn of the loop.
    void Lose(const std::string& why) {
        MutexLock hold(lock);
        lose = why;
    }
    void Acknowledge(bool on) {
        MutexLock hold(lock);
        acknowledge = on;
    }
    // While held, Loop does not return (a broker that does not answer).
    void Hold(bool on) {
        MutexLock hold(lock);
        held = on;
    }

    std::vector<Sent> Messages() {
        MutexLock hold(lock);
        return sent;
    }
    // Filters the copy that Messages() took under the lock, so the lock is not held here. The
    // match is on the topic's end, which lets a test leave out the prefix.
    std::vector<Sent> On(const std::string& topicEnd) {
        std::vector<Sent> out;
        for (const Sent& s : Messages())
            if (s.topic.size() >= topicEnd.size() &&
                s.topic.compare(s.topic.size() - topicEnd.size(), topicEnd.size(), topicEnd) == 0)
                out.push_back(s);
        return out;
    }
    std::vector<Attempt> Attempts() {
        MutexLock hold(lock);
        return attempts;
    }
    int Disconnects() {
        MutexLock hold(lock);
        return disconnects;
    }
    bool IsConnected() {
        MutexLock hold(lock);
        return up;
    }

    bool Connect(const mqtt::ConnectOptions& o, mqtt::Failure& failure, std::string& why) override {
        MutexLock hold(lock);
        attempts.push_back({clock.TickCount(), o});
        // Login and TLS refusals return true here and come out of Loop, since they follow once the
        // network connection exists.
        if (refuse == mqtt::Failure::kNetwork) {
            failure = refuse;
            why = reason;
            return false;
        }
        pending = true;
        return true;
    }

    // The timeout is ignored; the short sleep keeps a polling thread from spinning. A turn has one
    // outcome, taken in this order: a pending connection, a loss, acknowledgements.
    mqtt::LoopResult Loop(int) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (;;) {
            {
                // The lock is let go before the sleep, so Hold(false), Publish and the getters
                // still get in while the loop is held.
                MutexLock hold(lock);
                if (!held) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        MutexLock hold(lock);
        mqtt::LoopResult r;
        if (pending) {
            pending = false;
            if (refuse != mqtt::Failure::kNone) {
                r.failure = refuse;
                r.reason = reason;
                return r;
            }
            up = true;
            r.connected = true;
            return r;
        }
        // An empty reason means no loss is asked for, so Lose("") does nothing. Clearing it makes
        // one call end one connection.
        if (!lose.empty()) {
            up = false;
            r.failure = mqtt::Failure::kNetwork;
            r.reason = lose;
            lose.clear();
            return r;
        }
        if (acknowledge) {
            r.acknowledged = unacknowledged;
            unacknowledged.clear();
        }
        return r;
    }

    int Publish(const std::string& topic, const std::string& payload, int qos,
                bool retain) override {
        MutexLock hold(lock);
        if (!up) return -1;
        // Ids start at 1 and go on across connections, so none is used twice.
        const int mid = ++lastMid;
        sent.push_back({topic, payload, qos, retain, mid});
        if (qos > 0) unacknowledged.push_back(mid);
        return mid;
    }

    void Disconnect() override {
        MutexLock hold(lock);
        up = false;
        pending = false;
        // Forgets the old connection's ids, so a later Loop cannot acknowledge them on a new one.
        unacknowledged.clear();
        ++disconnects;
    }

private:
    FakeClock& clock;
    Mutex lock;
    mqtt::Failure refuse GUARDED_BY(lock) = mqtt::Failure::kNone;
    std::string reason GUARDED_BY(lock);
    std::string lose GUARDED_BY(lock);
    bool acknowledge GUARDED_BY(lock) = true;
    bool held GUARDED_BY(lock) = false;
    bool pending GUARDED_BY(lock) = false;
    bool up GUARDED_BY(lock) = false;
    int lastMid GUARDED_BY(lock) = 0;
    int disconnects GUARDED_BY(lock) = 0;
    std::vector<int> unacknowledged GUARDED_BY(lock);
    std::vector<Sent> sent GUARDED_BY(lock);
    std::vector<Attempt> attempts GUARDED_BY(lock);
};
