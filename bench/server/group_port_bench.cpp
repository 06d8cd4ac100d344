// How fast and how quietly the group port serves a client over loopback.
//
//   GroupLatency      one group at a time: from the report handed to the
//                     device's reader to the group message read by a client.
//   SustainedRate     groups paced at a given rate for two seconds: loss and
//                     latency under load.
//   IdleWakeups       a connected bridge with no traffic: wakeups per second
//                     of the server thread and of the device's reader.
//   RelayLatency      the floor for GroupLatency, run in the same program:
//                     a trivial relay of the same shape (an input thread
//                     woken by a condition variable appends to a locked
//                     list and signals an eventfd; a sender thread waiting
//                     on it sends the group's frame).
//   FanOutLatency     16 clients, groups paced at 100 times a station's
//                     rate: from the report handed to the reader to the
//                     group read by the 16th client (the last served).
//   FanOutRelayLatency  its floor: the same relay writing each batch to
//                     16 sockets in turn, timed to the 16th.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/tcp.h"
#include "server/message_set.h"
#include "server/uecp_server_thread.h"

#include "device/orvel_device.h"
#include "uecp/frame_encoding.h"
#include "uecp/frame_format.h"
#include "tests/server/scripted_receiver.h"
#include "tests/support/loopback.h"
#include "tests/support/new_event.h"
#include "tools/uecp-monitor/group_port_client.h"

namespace {

using Steady = std::chrono::steady_clock;

struct Bench {
    ScriptedReceiver receiver;
    MonotonicClock clock;
    OrvelDevice device{receiver};
    UecpServerThread server{clock, device};
    uecpclient::Connection client;

    bool Connect() {
        server.Start(0, nullptr);
        if (!loopback::WaitFor([&] { return server.ListeningPort() != 0; })) return false;
        std::string error;
        if (!client.Connect("127.0.0.1", server.ListeningPort(), error)) return false;
        uecpclient::Message m;
        return client.Read(m, 5000) == uecpclient::Connection::ReadResult::Message &&
               m.kind == uecpclient::Kind::Opening;
    }
    ~Bench() { server.Stop(); }
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

void SetLatencyCounters(benchmark::State& state, const std::vector<double>& us) {
    state.counters["p50_us"] = Percentile(us, 0.50);
    state.counters["p99_us"] = Percentile(us, 0.99);
    state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
}

// One group at a time: push a group carrying `seq` in its last block and
// time it until the client has it.
template <typename Push>
void MeasureRoundTrips(benchmark::State& state, uecpclient::Connection& client, Push push) {
    std::vector<double> us;
    uint16_t seq = 0;
    for (auto _ : state) {
        ++seq;
        const auto t0 = Steady::now();
        push(seq);
        uecpclient::Message m;
        if (client.Read(m, 5000) != uecpclient::Connection::ReadResult::Message || m.blocks[3] != seq) {
            state.SkipWithError("group lost");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    }
    SetLatencyCounters(state, us);
}

void GroupLatency(benchmark::State& state) {
    Bench b;
    if (!b.Connect()) {
        state.SkipWithError("cannot connect");
        return;
    }
    MeasureRoundTrips(state, b.client, [&](uint16_t seq) { b.receiver.PushGroup(0x1234, 0x0408, 0, seq); });
}
BENCHMARK(GroupLatency)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Hand-over of records between the measuring thread, the relay's input
// thread and its sender thread, and the sender's socket.
struct Relay {
    std::mutex inputLock;
    std::condition_variable inputChanged;
    std::deque<std::vector<uint8_t>> inputs;
    bool ending = false;
    std::mutex queueLock;
    std::deque<std::vector<uint8_t>> queue;
    const std::unique_ptr<Event> appendedEvent = NewEvent();
    const std::unique_ptr<Event> stopEvent = NewEvent();
    Event& appended = *appendedEvent;
    Event& stop = *stopEvent;
    std::unique_ptr<platform::TcpListener> listener = platform::NewTcpListener();
    std::vector<std::unique_ptr<platform::TcpConnection>> connections;
    std::thread input;
    std::thread sender;

    void Push(std::vector<uint8_t> record) {
        std::lock_guard<std::mutex> l(inputLock);
        inputs.push_back(std::move(record));
        inputChanged.notify_all();
    }
    void InputMain() {
        std::unique_lock<std::mutex> l(inputLock);
        for (;;) {
            inputChanged.wait(l, [&] { return ending || !inputs.empty(); });
            if (ending) return;
            std::vector<uint8_t> record = std::move(inputs.front());
            inputs.pop_front();
            l.unlock();
            bool first;
            {
                std::lock_guard<std::mutex> q(queueLock);
                first = queue.empty();
                queue.push_back(std::move(record));
            }
            if (first) appended.Set();
            l.lock();
        }
    }
    void SenderMain() {
        unsigned char sequence = 1;
        uint16_t lastPi = 0;
        while ((platform::WaitMany(nullptr, nullptr, 0, stop, &appended, -1) & platform::kWakeStop) == 0) {
            appended.Acknowledge();
            std::deque<std::vector<uint8_t>> taken;
            {
                std::lock_guard<std::mutex> q(queueLock);
                taken.swap(queue);
            }
            unsigned char batch[16 * 1024];
            int used = 0;
            for (const auto& record : taken) {
                unsigned char m[msgset::kMaxMessageLength];
                const int n = msgset::BuildGroup(record.data(), static_cast<int>(record.size()), 0, lastPi, m);
                int length = 0;
                BuildFrame(sequence, reinterpret_cast<const char*>(m), n, batch + used, &length);
                used += length;
            }
            // The same bytes to every client, in the order they connected.
            for (const auto& connection : connections) {
                size_t sent = 0;
                connection->Send(reinterpret_cast<const char*>(batch), static_cast<size_t>(used), sent);
            }
        }
    }
    uint16_t Listen() {
        platform::SocketAddress where;
        platform::ParseAddress("127.0.0.1", 0, where);
        return listener->Listen(where).ok() ? listener->Port() : 0;
    }
    // Takes count connections, then starts relaying.
    bool Accept(size_t count = 1) {
        while (connections.size() < count) {
            if (listener->Wait(stop, 5000) != platform::kWakeSocket) return false;
            auto connection = listener->Accept();
            if (!connection) continue;
            connection->Configure(platform::ConnectionOptions{});
            connections.push_back(std::move(connection));
        }
        input = std::thread(&Relay::InputMain, this);
        sender = std::thread(&Relay::SenderMain, this);
        return true;
    }
    ~Relay() {
        {
            std::lock_guard<std::mutex> l(inputLock);
            ending = true;
            inputChanged.notify_all();
        }
        stop.Set();
        if (input.joinable()) input.join();
        if (sender.joinable()) sender.join();
    }
};

void RelayLatency(benchmark::State& state) {
    Relay relay;
    const uint16_t port = relay.Listen();
    uecpclient::Connection client;
    std::string error;
    std::thread connecting([&] { client.Connect("127.0.0.1", port, error); });
    const bool accepted = port != 0 && relay.Accept();
    connecting.join();
    if (!accepted || !error.empty()) {
        state.SkipWithError("cannot connect");
        return;
    }
    MeasureRoundTrips(state, client, [&](uint16_t seq) {
        relay.Push({0x12, 0x34, 0x04, 0x08, 0, 0, uint8_t(seq >> 8), uint8_t(seq), 0});
    });
}
BENCHMARK(RelayLatency)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reads groups numbered 0 to total - 1 (the number in blocks C and D) until
// all came or none comes for 2 s; the time of each since sentAt, and how
// many came out of order. The groups received.
int TimeArrivals(uecpclient::Connection& client, int total, const std::vector<Steady::time_point>& sentAt,
                 std::vector<double>& us, int& outOfOrder) {
    int received = 0;
    uecpclient::Message m;
    while (received < total && client.Read(m, 2000) == uecpclient::Connection::ReadResult::Message) {
        if (m.kind != uecpclient::Kind::Group) continue;
        const int i = (m.blocks[2] << 16) | m.blocks[3];
        if (i != received) ++outOfOrder;
        us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - sentAt[static_cast<size_t>(i)]).count());
        ++received;
    }
    return received;
}

// 100 times a station's rate: a station sends about 11.4 groups a second.
constexpr double kHundredTimesAStation = 100 * 11.4;
constexpr int kFanOutClients = 16;
constexpr int kFanOutGroups = 3000;  // about 2.6 s

// Readers for the first clients (they only drain), and the paced groups
// timed to the last one: group i carries i in blocks C and D.
template <typename Push>
void MeasureFanOut(benchmark::State& state, const std::vector<uecpclient::Connection*>& clients, Push push) {
    const int total = kFanOutGroups;
    std::atomic<bool> done{false};
    std::vector<std::thread> drains;
    for (size_t i = 0; i + 1 < clients.size(); ++i)
        drains.emplace_back([&, i] {
            uecpclient::Message m;
            while (!done && clients[i]->Read(m, 200) != uecpclient::Connection::ReadResult::Closed) {
            }
        });
    std::vector<Steady::time_point> sentAt(static_cast<size_t>(total));
    std::vector<double> us;
    int received = 0, outOfOrder = 0;
    for (auto _ : state) {
        std::thread feeder([&] {
            const auto start = Steady::now();
            for (int i = 0; i < total; ++i) {
                std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * i / kHundredTimesAStation)));
                sentAt[static_cast<size_t>(i)] = Steady::now();
                push(i);
            }
        });
        received = TimeArrivals(*clients.back(), total, sentAt, us, outOfOrder);
        feeder.join();
    }
    done = true;
    for (auto& t : drains) t.join();
    state.counters["clients"] = static_cast<double>(clients.size());
    state.counters["lost"] = total - received;
    state.counters["out_of_order"] = outOfOrder;
    SetLatencyCounters(state, us);
}

void FanOutLatency(benchmark::State& state) {
    Bench b;
    b.server.SetMaxClients(kFanOutClients);
    std::vector<std::unique_ptr<uecpclient::Connection>> more;
    if (!b.Connect()) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (int i = 1; i < kFanOutClients; ++i) {
        auto c = std::make_unique<uecpclient::Connection>();
        std::string error;
        uecpclient::Message m;
        if (!c->Connect("127.0.0.1", b.server.ListeningPort(), error) ||
            c->Read(m, 5000) != uecpclient::Connection::ReadResult::Message) {
            state.SkipWithError("cannot connect");
            return;
        }
        more.push_back(std::move(c));
    }
    // The bench's own client was first; the last connected is timed.
    std::vector<uecpclient::Connection*> clients{&b.client};
    for (const auto& c : more) clients.push_back(c.get());
    MeasureFanOut(state, clients, [&](int i) {
        b.receiver.PushGroup(0x1234, 0x0408, static_cast<uint16_t>(i >> 16), static_cast<uint16_t>(i));
    });
}
BENCHMARK(FanOutLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void FanOutRelayLatency(benchmark::State& state) {
    Relay relay;
    const uint16_t port = relay.Listen();
    std::vector<std::unique_ptr<uecpclient::Connection>> owned;
    bool connected = port != 0;
    std::thread connecting([&] {
        for (int i = 0; i < kFanOutClients && connected; ++i) {
            auto c = std::make_unique<uecpclient::Connection>();
            std::string error;
            connected = c->Connect("127.0.0.1", port, error);
            owned.push_back(std::move(c));
        }
    });
    const bool accepted = port != 0 && relay.Accept(kFanOutClients);
    connecting.join();
    if (!accepted || !connected) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<uecpclient::Connection*> clients;
    for (const auto& c : owned) clients.push_back(c.get());
    MeasureFanOut(state, clients, [&](int i) {
        relay.Push({0x12, 0x34, 0x04, 0x08, 0, 0, uint8_t(i >> 8), uint8_t(i), 0});
    });
}
BENCHMARK(FanOutRelayLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void SustainedRate(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int total = rate * 2;
    for (auto _ : state) {
        Bench b;
        if (!b.Connect()) {
            state.SkipWithError("cannot connect");
            return;
        }
        std::vector<Steady::time_point> sentAt(static_cast<size_t>(total));
        std::thread feeder([&] {
            const auto start = Steady::now();
            for (int i = 0; i < total; ++i) {
                const auto due = start + std::chrono::nanoseconds(1000000000LL * i / rate);
                std::this_thread::sleep_until(due);
                sentAt[static_cast<size_t>(i)] = Steady::now();
                b.receiver.PushGroup(0x1234, 0x0408, static_cast<uint16_t>(i >> 16), static_cast<uint16_t>(i));
            }
        });
        std::vector<double> us;
        int outOfOrder = 0;
        const int received = TimeArrivals(b.client, total, sentAt, us, outOfOrder);
        feeder.join();
        state.counters["groups"] = total;
        state.counters["lost"] = total - received;
        state.counters["out_of_order"] = outOfOrder;
        SetLatencyCounters(state, us);
    }
}
BENCHMARK(SustainedRate)->Arg(10000)->Arg(50000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Voluntary context switches of each thread of this process, by thread id.
std::map<std::string, long> SwitchesByThread() {
    std::map<std::string, long> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[e->d_name] = std::stol(line.substr(24));
    }
    closedir(d);
    return out;
}

// Threads in b that a does not have.
std::vector<std::string> NewThreads(const std::map<std::string, long>& a, const std::map<std::string, long>& b) {
    std::vector<std::string> out;
    for (const auto& [tid, n] : b)
        if (a.count(tid) == 0) out.push_back(tid);
    return out;
}

void IdleWakeups(benchmark::State& state) {
    for (auto _ : state) {
        Bench b;
        const auto initial = SwitchesByThread();
        b.server.Start(0, nullptr);
        if (!loopback::WaitFor([&] { return b.server.ListeningPort() != 0; })) return;
        const auto listening = SwitchesByThread();
        std::string error;
        uecpclient::Message m;
        if (!b.client.Connect("127.0.0.1", b.server.ListeningPort(), error) ||
            b.client.Read(m, 5000) != uecpclient::Connection::ReadResult::Message) {
            state.SkipWithError("cannot connect");
            return;
        }
        const auto connected = SwitchesByThread();
        const auto serverThreads = NewThreads(initial, listening);  // the server thread
        const auto readerThreads = NewThreads(listening, connected);  // the device's reader
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto before = SwitchesByThread();
        const int seconds = 5;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto after = SwitchesByThread();
        auto rate = [&](const std::vector<std::string>& tids) {
            long n = 0;
            for (const auto& t : tids)
                if (after.count(t) && before.count(t)) n += after.at(t) - before.at(t);
            return static_cast<double>(n) / seconds;
        };
        state.counters["server_wakeups_per_s"] = rate(serverThreads);
        state.counters["reader_wakeups_per_s"] = rate(readerThreads);
    }
}
BENCHMARK(IdleWakeups)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
