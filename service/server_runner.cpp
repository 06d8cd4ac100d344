#include "service/server_runner.h"

#include "platform/event_sink.h"
#include "service/event_reporter.h"

ServerRunner::ServerRunner(Clock& clock, hid::HidBackend& hidBackend) : server(clock, hidBackend) {
    server.SetFailureHandler([this](uint32_t exitCode, const std::string& text) {
        if (eventLog != nullptr) eventLog->ReportText(platform::kEventTypeError, text);
        std::lock_guard guard(lock);
        failure = exitCode;
        stopSignal.Set();
    });
}

ServerRunner::~ServerRunner() { server.Stop(); }

bool ServerRunner::Configure(uint16_t newPort, CNTEventReporter* newEventLog) {
    port = newPort;
    eventLog = newEventLog;
    return true;
}

uint32_t ServerRunner::RunUntilStopped() {
    {
        std::lock_guard guard(lock);
        failure = 0;
    }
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
    return failure;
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

void ServerRunner::Rescan() { server.OnDevicesLost(); }
