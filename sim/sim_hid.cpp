#include "sim/sim_hid.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/event.h"

namespace sim {

namespace {
constexpr auto kNever = SimClock::time_point::max();
}

struct SimulatedHid::State {
    State(SimConfig config, Source source, uint16_t vendorId, uint16_t productId)
        : model(std::move(config), std::move(source)), vendorId(vendorId), productId(productId) {}

    std::mutex mutex;
    std::condition_variable changed;  // reports, plug state, stop
    ReceiverModel model;
    const uint16_t vendorId;
    const uint16_t productId;
    bool plugged = true;
    bool held = false;
    uint64_t generation = 0;  // advances on unplug: older interfaces are dead
    SimClock::time_point unplugAt = kNever;
    SimClock::time_point replugAt = kNever;
    std::deque<std::vector<uint8_t>> injected;
    bool stopping = false;

    Event* watcherEvent = nullptr;  // set while a watcher is started
    std::deque<hid::DeviceEvent> events;

    // Callers hold mutex.
    void Post(hid::DeviceEventType type) {
        if (watcherEvent == nullptr) return;
        events.push_back({type, kSimulatorPath});
        watcherEvent->Set();
    }
    void UnplugLocked(SimClock::time_point now) {
        if (!plugged) return;
        plugged = false;
        held = false;
        ++generation;
        unplugAt = kNever;
        injected.clear();
        replugAt = model.Config().replugMs != 0
                       ? now + std::chrono::milliseconds(model.Config().replugMs)
                       : kNever;
        Post(hid::DeviceEventType::RemoveComplete);
        changed.notify_all();
    }
    void ReplugLocked() {
        if (plugged) return;
        plugged = true;
        replugAt = kNever;
        model.PowerOn();
        Post(hid::DeviceEventType::Arrival);
        changed.notify_all();
    }
};

namespace {
using State = SimulatedHid::State;

class SimInterface final : public hid::HidInterface {
public:
    SimInterface(std::shared_ptr<State> state, uint64_t generation)
        : state(std::move(state)), generation(generation) {}
    ~SimInterface() override {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (Alive()) state->held = false;
    }

    bool GetReportLengths(hid::ReportLengths& lengths) override {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (!Alive()) return false;
        lengths.input = ReceiverModel::kInputReportLength;
        lengths.output = 0;
        lengths.feature = ReceiverModel::kFeatureReportLength;
        return true;
    }

    hid::IoStatus Read(uint8_t* buffer, size_t length, uint32_t timeoutMs,
                       size_t& bytesRead) override {
        std::unique_lock<std::mutex> hold(state->mutex);
        const auto deadline = timeoutMs == 0xFFFFFFFFu
                                  ? kNever
                                  : SimClock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (!Alive()) return hid::IoStatus::Failed;
            // Waits below end at the next report's time, at a change of the
            // plug state or an injected report, or at a cancel.
            if (cancelled) return hid::IoStatus::Timeout;
            std::vector<uint8_t> report;
            auto next = kNever;
            const auto now = SimClock::now();
            if (!state->injected.empty()) {
                report = std::move(state->injected.front());
                state->injected.pop_front();
            } else if (!state->model.NextReport(now, report, next)) {
                if (now >= deadline) return hid::IoStatus::Timeout;
                state->changed.wait_until(hold, std::min(next, deadline));
                continue;
            }
            const size_t n = std::min(length, report.size());
            if (n > 0) std::memcpy(buffer, report.data(), n);
            bytesRead = n;
            return hid::IoStatus::Ok;
        }
    }

    bool CanCancelReads() const override { return true; }
    void CancelReads() override {
        std::lock_guard<std::mutex> hold(state->mutex);
        cancelled = true;
        state->changed.notify_all();
    }

    hid::IoStatus Write(const uint8_t*, size_t, uint32_t) override {
        // The receiver declares no output report.
        return hid::IoStatus::Failed;
    }

    bool GetFeature(uint8_t* buffer, size_t length) override {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (!Alive() || length == 0) return false;
        std::vector<uint8_t> report(length, 0);
        report[0] = buffer[0];
        if (!state->model.GetFeature(report)) return false;
        std::memcpy(buffer, report.data(), std::min(length, report.size()));
        return true;
    }

    bool SetFeature(const uint8_t* buffer, size_t length) override {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (!Alive() || length == 0) return false;
        return state->model.SetFeature(buffer, length);
    }

    bool FlushQueue() override {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (!Alive()) return false;
        state->injected.clear();
        return true;
    }

    bool GetSerialNumber(std::string& serial) override {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (!Alive()) return false;
        serial = "SIM0001";
        return true;
    }

private:
    bool Alive() const { return state->plugged && state->generation == generation; }

    std::shared_ptr<State> state;
    const uint64_t generation;
    bool cancelled = false;  // guarded by state->mutex
};

class SimWatcher final : public hid::DeviceWatcher {
public:
    explicit SimWatcher(std::shared_ptr<State> state) : state(std::move(state)) {}
    ~SimWatcher() override { Stop(); }

    bool Start(uint32_t&, std::string&) override {
        std::lock_guard<std::mutex> hold(state->mutex);
        // Manual reset: readable while events wait, however often a wait
        // looked (a wait on Windows would consume an auto-reset signal and
        // strand the events behind the first); Next() clears it.
        if (!event) event = std::make_unique<Event>(true);
        state->watcherEvent = event.get();
        return true;
    }
    void Stop() override {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (state->watcherEvent == event.get()) state->watcherEvent = nullptr;
        state->events.clear();
        event.reset();
    }
    int Fd() const override { return event ? static_cast<int>(event->Native()) : -1; }
    bool Next(hid::DeviceEvent& out) override {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (!event || state->events.empty()) return false;
        out = std::move(state->events.front());
        state->events.pop_front();
        if (state->events.empty()) event->Reset();
        return true;
    }
    const char* Source() const override { return "simulator"; }

private:
    std::shared_ptr<State> state;
    std::unique_ptr<Event> event;
};

// Unplugs and replugs on the model's schedule.
void HotplugTimer(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> hold(state->mutex);
    while (!state->stopping) {
        const auto now = SimClock::now();
        if (state->unplugAt <= now) {
            state->UnplugLocked(now);
        } else if (state->replugAt <= now) {
            state->ReplugLocked();
        } else {
            state->changed.wait_until(hold, std::min(state->unplugAt, state->replugAt));
        }
    }
}
}  // namespace

SimulatedHid::SimulatedHid(SimConfig config, Source source, uint16_t vendorId, uint16_t productId)
    : state(std::make_shared<State>(std::move(config), std::move(source), vendorId, productId)) {
    if (state->model.Config().unplugMs != 0 || state->model.Config().replugMs != 0) {
        timer = std::thread(HotplugTimer, state);
    }
}

SimulatedHid::~SimulatedHid() {
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->stopping = true;
        state->changed.notify_all();
    }
    if (timer.joinable()) timer.join();
}

std::vector<std::string> SimulatedHid::ListInterfaces() {
    std::lock_guard<std::mutex> hold(state->mutex);
    if (!state->plugged) return {};
    return {kSimulatorPath};
}

std::unique_ptr<hid::HidInterface> SimulatedHid::OpenAndMatch(const std::string& path,
                                                              uint16_t vendorId,
                                                              uint16_t productId) {
    std::lock_guard<std::mutex> hold(state->mutex);
    if (path != kSimulatorPath || !state->plugged || state->held) return nullptr;
    if (vendorId != state->vendorId || productId != state->productId) return nullptr;
    state->held = true;
    const auto now = SimClock::now();
    state->model.Start(now);
    state->injected.clear();
    if (state->model.Config().unplugMs != 0) {
        state->unplugAt = now + std::chrono::milliseconds(state->model.Config().unplugMs);
    }
    state->changed.notify_all();
    return std::make_unique<SimInterface>(state, state->generation);
}

std::unique_ptr<hid::DeviceWatcher> SimulatedHid::MakeWatcher() {
    return std::make_unique<SimWatcher>(state);
}

std::vector<FeatureWrite> SimulatedHid::FeatureWrites() {
    std::lock_guard<std::mutex> hold(state->mutex);
    return state->model.Writes();
}

void SimulatedHid::Unplug() {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->UnplugLocked(SimClock::now());
}

void SimulatedHid::Replug() {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->ReplugLocked();
}

bool SimulatedHid::IsPlugged() {
    std::lock_guard<std::mutex> hold(state->mutex);
    return state->plugged;
}

void SimulatedHid::InjectReport(std::vector<uint8_t> report) {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->injected.push_back(std::move(report));
    state->changed.notify_all();
}

}  // namespace sim
