/*
 * Presents the receiver model as a HID device inside the process. The backend, the interfaces it
 * opens, the watcher and the timer thread work on one State under one mutex. Opening starts the
 * model's schedule and stamps the interface with the current generation; reading asks the model
 * for a due report and otherwise sleeps on the shared condition variable. An unplug raises the
 * generation, so earlier interfaces stay dead even after a replug, and both changes are posted to
 * a started watcher. Code that changes what a sleeper waits for has to notify the condition
 * variable.
 */
#include "sim/sim_hid.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/event.h"
#include "platform/mutex.h"

namespace sim {

namespace {
// The largest time point stands for "not scheduled": it loses every std::min against a real time,
// and "unplugAt <= now" stays false without a special case.
constexpr auto kNever = SimClock::time_point::max();
}

struct SimulatedHid::State {
    State(SimConfig config, Source source, uint16_t vendorId, uint16_t productId)
        : model(std::move(config), std::move(source)), vendorId(vendorId), productId(productId) {}

    // The receiver, its plug state and the watcher's queue, shared by the
    // reader, the caller's threads and the hotplug timer.
    Mutex mutex;
    // Readers and the timer sleep on the same variable for different reasons, so changes use
    // NotifyAll and each waiter checks its own condition again.
    ConditionVariable changed;  // reports, plug state, stop
    ReceiverModel model GUARDED_BY(mutex);
    const uint16_t vendorId;
    const uint16_t productId;
    bool plugged GUARDED_BY(mutex) = true;
    // Set by OpenAndMatch, cleared by the live interface's destructor or by an unplug. It keeps a
    // second caller from opening the device at the same time.
    bool held GUARDED_BY(mutex) = false;
    // Advances on unplug: older interfaces are dead.
    uint64_t generation GUARDED_BY(mutex) = 0;
    // Armed by an open when unplugMs is set, cleared by the unplug itself.
    SimClock::time_point unplugAt GUARDED_BY(mutex) = kNever;
    // Armed by an unplug when replugMs is set, cleared by the replug.
    SimClock::time_point replugAt GUARDED_BY(mutex) = kNever;
    std::deque<std::vector<uint8_t>> injected GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;

    // Borrowed from the SimWatcher that owns the event; its Stop() takes the pointer back before
    // destroying the event.
    Event* watcherEvent GUARDED_BY(mutex) = nullptr;  // set while a watcher is started
    std::deque<hid::DeviceEvent> events GUARDED_BY(mutex);

    // Without a started watcher the event is dropped, so a watcher hears only of changes after its
    // Start().
    void Post(hid::DeviceEventType type) REQUIRES(mutex) {
        if (watcherEvent == nullptr) return;
        events.push_back({type, kSimulatorPath});
        watcherEvent->Set();
    }
    // Does nothing when already unplugged, so the generation rises and the removal is posted once
    // per unplug, whether the timer or a caller got here first.
    void UnplugLocked(SimClock::time_point now) REQUIRES(mutex) {
        if (!plugged) return;
        plugged = false;
        // The interface that held the device is dead from here on and its destructor will not
        // clear the flag, so it has to happen here or no later open could succeed.
        held = false;
        ++generation;
        unplugAt = kNever;
        injected.clear();
        // With replugMs at 0 the device stays away until Replug() is called.
        replugAt = model.Config().replugMs != 0
                       ? now + std::chrono::milliseconds(model.Config().replugMs)
                       : kNever;
        Post(hid::DeviceEventType::RemoveComplete);
        changed.NotifyAll();
    }
    void ReplugLocked() REQUIRES(mutex) {
        if (plugged) return;
        plugged = true;
        replugAt = kNever;
        // The feature registers fall back to their starting values, as after a loss of power. The
        // report schedule restarts only at the next open.
        model.PowerOn();
        Post(hid::DeviceEventType::Arrival);
        changed.NotifyAll();
    }
};

namespace {
using State = SimulatedHid::State;

// One opened handle. It is usable while the device is plugged and the generation is the one it was
// opened in; after that its device calls answer DeviceGone.
class SimInterface final : public hid::HidInterface {
public:
    SimInterface(std::shared_ptr<State> state, uint64_t generation)
        : state(std::move(state)), generation(generation) {}
    ~SimInterface() override {
        MutexLock hold(state->mutex);
        // A dead interface must not release the device: if this one is from generation 0 and
        // another was opened in generation 1, held belongs to the newer one.
        if (Alive()) state->held = false;
    }

    platform::Status GetReportLengths(hid::ReportLengths& lengths) override {
        MutexLock hold(state->mutex);
        if (!Alive()) return hid::DeviceGone();
        lengths.input = ReceiverModel::kInputReportLength;
        lengths.output = 0;
        lengths.feature = ReceiverModel::kFeatureReportLength;
        return {};
    }

    platform::Status Read(uint8_t* buffer, size_t length, uint32_t timeoutMs,
                          size_t& bytesRead) override {
        MutexLock hold(state->mutex);
        // 0xFFFFFFFF waits without limit. The deadline is fixed before the loop, so being woken
        // for other reasons does not lengthen the wait.
        const auto deadline = timeoutMs == 0xFFFFFFFFu
                                  ? kNever
                                  : SimClock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Checked on every turn, because the wait below gives up the mutex and the device may
            // be unplugged meanwhile.
            if (!Alive()) return hid::DeviceGone();
            // Waits below end at the next report's time, at a change of the
            // plug state or an injected report, or at a cancel.
            if (cancelled) return hid::TimedOut();
            // Kept between reads: its storage serves every report, so an
            // unpaced replay allocates nothing per report.
            std::vector<uint8_t>& report = scratch;
            auto next = kNever;
            const auto now = SimClock::now();
            if (!state->injected.empty()) {
                report = std::move(state->injected.front());
                state->injected.pop_front();
            } else if (!state->model.NextReport(now, report, next)) {
                // Tested only after nothing was found due, so a read with timeout 0 still gets a
                // report that is ready.
                if (now >= deadline) return hid::TimedOut();
                // If neither a report nor a deadline is set, both are kNever and only a
                // notification ends the wait.
                state->changed.WaitUntil(state->mutex, std::min(next, deadline));
                continue;
            }
            // A report longer than the buffer is cut and its rest is lost.
            const size_t n = std::min(length, report.size());
            if (n > 0) std::memcpy(buffer, report.data(), n);
            bytesRead = n;
            return {};
        }
    }

    bool CanCancelReads() const override { return true; }
    // The flag is not reset, so later reads on this interface also end with TimedOut. Setting it
    // under the mutex keeps a reader from missing it between its check and its wait.
    void CancelReads() override {
        MutexLock hold(state->mutex);
        cancelled = true;
        state->changed.NotifyAll();
    }

    platform::Status Write(const uint8_t*, size_t, uint32_t) override {
        // The receiver declares no output report.
        return platform::Status::Failure(platform::ErrorKind::kNotSupported, win32::kNotSupported,
                                         "the receiver takes no output report");
    }

    platform::Status GetFeature(uint8_t* buffer, size_t length) override {
        MutexLock hold(state->mutex);
        if (!Alive()) return hid::DeviceGone();
        if (length == 0) return Refused();
        std::vector<uint8_t> report(length, 0);
        // Byte 0 of the caller's buffer names the wanted report and has to be set before the call.
        report[0] = buffer[0];
        if (!state->model.GetFeature(report)) return Refused();
        // The model may have enlarged the report beyond the caller's length; only what fits is
        // copied back.
        std::memcpy(buffer, report.data(), std::min(length, report.size()));
        return {};
    }

    platform::Status SetFeature(const uint8_t* buffer, size_t length) override {
        MutexLock hold(state->mutex);
        if (!Alive()) return hid::DeviceGone();
        // An empty write is refused before it reaches the model, so it does not appear in
        // FeatureWrites().
        if (length == 0 || !state->model.SetFeature(buffer, length)) return Refused();
        return {};
    }

    platform::Status FlushQueue() override {
        MutexLock hold(state->mutex);
        if (!Alive()) return hid::DeviceGone();
        // Only injected reports are queued. The model produces its own when asked, so those
        // already due are still delivered after a flush.
        state->injected.clear();
        return {};
    }

    platform::Status GetSerialNumber(std::string& serial) override {
        MutexLock hold(state->mutex);
        if (!Alive()) return hid::DeviceGone();
        serial = state->model.Config().serial;
        return {};
    }

private:
    // A feature report the receiver does not answer, as a device stalls it.
    static platform::Status Refused() {
        return platform::Status::Failure(platform::ErrorKind::kIoError, win32::kGenFailure,
                                         "the receiver refused the feature report");
    }
    // plugged alone is not enough: it is true again after a replug, while an older interface still
    // carries the previous generation.
    bool Alive() const REQUIRES(state->mutex) { return state->plugged && state->generation == generation; }

    std::shared_ptr<State> state;
    const uint64_t generation;
    bool cancelled GUARDED_BY(state->mutex) = false;
    std::vector<uint8_t> scratch GUARDED_BY(state->mutex);
};

class SimWatcher final : public hid::DeviceWatcher {
public:
    explicit SimWatcher(std::shared_ptr<State> state) : state(std::move(state)) {}
    ~SimWatcher() override { Stop(); }

    platform::Status Start() override {
        MutexLock hold(state->mutex);
        // Manual reset: readable while events wait, however often a wait
        // looked (a wait on Windows would consume an auto-reset signal and
        // strand the events behind the first); Next() clears it.
        if (!event) {
            const platform::Status made = Event::Create(true, event);
            if (!made) return made.WithContext("watch the simulated receiver");
        }
        state->watcherEvent = event.get();
        return {};
    }
    void Stop() override {
        MutexLock hold(state->mutex);
        // Gives up the slot only if it still points to this watcher's event, so the signal of a
        // watcher started later stays connected.
        if (state->watcherEvent == event.get()) state->watcherEvent = nullptr;
        state->events.clear();
        event.reset();
    }
    // -1 before Start() and after Stop(), when there is no event to wait on.
    int Fd() const override { return event ? static_cast<int>(event->Native()) : -1; }
    bool Next(hid::DeviceEvent& out) override {
        MutexLock hold(state->mutex);
        if (!event || state->events.empty()) return false;
        out = std::move(state->events.front());
        state->events.pop_front();
        // Reset only with the queue empty, and under the mutex that Post() runs under, so no new
        // event can slip in between the test and the reset.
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
    MutexLock hold(state->mutex);
    while (!state->stopping) {
        const auto now = SimClock::now();
        if (state->unplugAt <= now) {
            state->UnplugLocked(now);
        } else if (state->replugAt <= now) {
            state->ReplugLocked();
        } else {
            // Wakes at the earlier of the two times, or on a notification when an open or an
            // unplug has set a new one. The loop then compares against a fresh clock reading.
            state->changed.WaitUntil(state->mutex, std::min(state->unplugAt, state->replugAt));
        }
    }
}
}  // namespace

SimulatedHid::SimulatedHid(SimConfig config, Source source, uint16_t vendorId, uint16_t productId)
    : state(std::make_shared<State>(std::move(config), std::move(source), vendorId, productId)) {
    // replugMs alone needs the thread too, because a manual Unplug() then schedules a replug. No
    // lock is needed: no other thread knows the state yet.
    if (state->model.Config().unplugMs != 0 || state->model.Config().replugMs != 0) {
        timer = std::thread(HotplugTimer, state);
    }
}

SimulatedHid::~SimulatedHid() {
    {
        MutexLock hold(state->mutex);
        state->stopping = true;
        state->changed.NotifyAll();
    }
    // Joined after the block above has released the mutex: the timer must take it again to leave
    // its wait, so joining under the lock would never end.
    if (timer.joinable()) timer.join();
}

std::vector<std::string> SimulatedHid::ListInterfaces() {
    MutexLock hold(state->mutex);
    if (!state->plugged) return {};
    return {kSimulatorPath};
}

bool SimulatedHid::Probe(const std::string& path, uint16_t vendorId, uint16_t productId,
                         hid::InterfaceIdentity& identity) {
    MutexLock hold(state->mutex);
    if (path != kSimulatorPath || !state->plugged) return false;
    if (vendorId != state->vendorId || productId != state->productId) return false;
    identity = {path, state->model.Config().serial, path};
    return true;
}

// Returns null for another path, other ids, an unplugged device or one that is already held.
std::unique_ptr<hid::HidInterface> SimulatedHid::OpenAndMatch(const std::string& path,
                                                              uint16_t vendorId,
                                                              uint16_t productId) {
    MutexLock hold(state->mutex);
    if (path != kSimulatorPath || !state->plugged || state->held) return nullptr;
    if (vendorId != state->vendorId || productId != state->productId) return nullptr;
    state->held = true;
    const auto now = SimClock::now();
    // Each open replays the source from its first report.
    state->model.Start(now);
    state->injected.clear();
    if (state->model.Config().unplugMs != 0) {
        // Counted from the open, not from the plug-in: with unplugMs 5000 the device leaves five
        // seconds after the latest open.
        state->unplugAt = now + std::chrono::milliseconds(state->model.Config().unplugMs);
    }
    // The timer may be asleep with no time set and must take up the new unplugAt.
    state->changed.NotifyAll();
    return std::make_unique<SimInterface>(state, state->generation);
}

std::unique_ptr<hid::DeviceWatcher> SimulatedHid::MakeWatcher() {
    return std::make_unique<SimWatcher>(state);
}

std::vector<FeatureWrite> SimulatedHid::FeatureWrites() {
    MutexLock hold(state->mutex);
    return state->model.Writes();
}

void SimulatedHid::Unplug() {
    MutexLock hold(state->mutex);
    state->UnplugLocked(SimClock::now());
}

void SimulatedHid::Replug() {
    MutexLock hold(state->mutex);
    state->ReplugLocked();
}

bool SimulatedHid::IsPlugged() {
    MutexLock hold(state->mutex);
    return state->plugged;
}

// Accepted even while nobody has the device open, but the next open empties the queue, so reports
// have to be injected after opening.
void SimulatedHid::InjectReport(std::vector<uint8_t> report) {
    MutexLock hold(state->mutex);
    state->injected.push_back(std::move(report));
    state->changed.NotifyAll();
}

}  // namespace sim
