#include "service/server_runner.h"

ServerRunner::ServerRunner(Clock& clock, hid::HidBackend& hidBackend) : server(clock, hidBackend) {}

ServerRunner::~ServerRunner() { server.Stop(); }

bool ServerRunner::Configure(uint16_t newPort, platform::EventLog* newEventLog) {
    port = newPort;
    eventLog = newEventLog;
    return true;
}

void ServerRunner::RunUntilStopped() {
    server.Start(port, eventLog);
    bool stopAlready;
    {
        std::lock_guard guard(lock);
        running = true;
        stopAlready = stopRequested;
    }
    if (!stopAlready) stopSignal.Wait(-1);
    server.Stop();
    std::lock_guard guard(lock);
    running = false;
    stopRequested = false;
    stopSignal.Reset();
    runEnded.notify_all();
}

void ServerRunner::RequestStop() {
    std::unique_lock guard(lock);
    stopRequested = true;
    if (!running) return;
    stopSignal.Set();
    runEnded.wait(guard, [this] { return !running; });
}

void ServerRunner::DeviceArrived(const std::string& path) { server.OnDeviceArrived(path); }

void ServerRunner::DeviceRemoved(const std::string& path) { server.OnDeviceRemoved(path); }
