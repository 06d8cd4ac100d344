#include "service/server_runner.h"

#include "platform/event_sink.h"

ServerRunner::ServerRunner(Clock& clock, hid::HidBackend& hidBackend) : device(hidBackend), server(clock, device) {
    server.SetFailureHandler([this](uint32_t exitCode, const std::string& text) {
        if (eventLog != nullptr) eventLog->ReportText(platform::kEventTypeError, text);
        MutexLock guard(lock);
        failure = exitCode;
        stopSignal->Set();
    });
}

ServerRunner::~ServerRunner() { server.Stop(); }

bool ServerRunner::Configure(uint16_t newPort, platform::EventLog* newEventLog) {
    port = newPort;
    eventLog = newEventLog;
    return true;
}

uint32_t ServerRunner::RunUntilStopped() {
    if (!stopSignal) {
        if (const platform::Status made = Event::Create(false, stopSignal); !made) {
            const std::string text = "the server cannot start: " + made.ToString();
            if (eventLog != nullptr) eventLog->ReportText(platform::kEventTypeError, text);
            return made.ReportedCode();
        }
    }
    {
        MutexLock guard(lock);
        failure = 0;
    }
    server.Start(port, eventLog);
    bool stopAlready;
    {
        MutexLock guard(lock);
        running = true;
        stopAlready = stopRequested;
    }
    if (!stopAlready) stopSignal->Wait(-1);
    server.Stop();
    MutexLock guard(lock);
    running = false;
    stopRequested = false;
    stopSignal->Reset();
    runEnded.NotifyAll();
    return failure;
}

void ServerRunner::RequestStop() {
    MutexLock guard(lock);
    stopRequested = true;
    if (!running) return;
    stopSignal->Set();
    while (running) runEnded.Wait(lock);
}

void ServerRunner::DeviceArrived(const std::string& path) { server.OnDeviceArrived(path); }

void ServerRunner::DeviceRemoved(const std::string& path) { server.OnDeviceRemoved(path); }

void ServerRunner::Rescan() { server.OnDevicesLost(); }
