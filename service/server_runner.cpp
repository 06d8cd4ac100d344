/*
 * Runs the server for one service run and handles device events on the calling thread.
 * RunUntilStopped opens the queue, starts the server, then takes items or sleeps; a stop or a
 * server failure is recorded under lock and wakes it. Configure comes first, as the run reads port
 * and eventLog without the lock.
 */
#include "service/server_runner.h"

#include "platform/event_sink.h"

ServerRunner::ServerRunner(Clock& clock, hid::HidBackend& hidBackend) : device(hidBackend), server(clock, device) {
    server.SetFailureHandler([this](const platform::Status& why) {
        if (eventLog != nullptr) eventLog->ReportText(platform::kEventTypeError, why.Message());
        MutexLock guard(lock);
        failure = why;
        if (waiting != nullptr) waiting->Wake();
    });
}

// Stops the server while every member still exists: failure, which the handler writes, is declared
// after server and so destroyed before it.
ServerRunner::~ServerRunner() { server.Stop(); }

bool ServerRunner::Configure(uint16_t newPort, platform::EventLog* newEventLog) {
    port = newPort;
    eventLog = newEventLog;
    return true;
}

platform::Status ServerRunner::RunUntilStopped(DeviceEventQueue& events,
                                               const DeviceEventHandler& onEvent) {
    if (const platform::Status opened = events.Open(); !opened) {
        const std::string text = "the server cannot start: " + opened.ToString();
        if (eventLog != nullptr) eventLog->ReportText(platform::kEventTypeError, text);
        return opened;
    }
    {
        MutexLock guard(lock);
        // Cleared before Start, so a failure reported straight after it is kept.
        failure = platform::Status::Ok();
    }
    server.Start(port, eventLog);
    {
        MutexLock guard(lock);
        waiting = &events;
    }
    // A stop is looked at before every item: one that came while an item
    // was handled ends the run after that item.
    DeviceEventQueue::Item item;
    while (!Ending()) {
        if (events.Take(item))
            onEvent(item);
        else
            events.Wait(-1);
    }
    // Called without lock, which the failure handler takes.
    server.Stop();
    MutexLock guard(lock);
    waiting = nullptr;
    // Reset at the end, not the start, so an early stop still counts.
    stopRequested = false;
    return failure;
}

void ServerRunner::RequestStop() {
    MutexLock guard(lock);
    stopRequested = true;
    if (waiting != nullptr) waiting->Wake();
}

bool ServerRunner::Ending() {
    MutexLock guard(lock);
    return stopRequested || !failure.ok();
}

void ServerRunner::DeviceArrived(const std::string& path) { server.OnDeviceArrived(path); }

void ServerRunner::DeviceRemoved(const std::string& path) { server.OnDeviceRemoved(path); }

void ServerRunner::Rescan() { server.OnDevicesLost(); }
