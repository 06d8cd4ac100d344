#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/orvel_device.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/hid.h"
#include "platform/mutex.h"
#include "platform/status.h"
#include "server/uecp_server_thread.h"
#include "service/device_event_queue.h"

// Runs the group-port server from the service's body until a stop arrives,
// and meanwhile hands the device events the handlers queued to the body.
//
// A stop that comes before the run has begun waiting is remembered, and the
// run that follows ends at once: the control may well arrive between the
// RUNNING report and the wait.
class ServerRunner {
public:
    using DeviceEventHandler = std::function<void(const DeviceEventQueue::Item&)>;

    ServerRunner(Clock& clock, hid::HidBackend& hidBackend);
    ~ServerRunner();
    ServerRunner(const ServerRunner&) = delete;
    ServerRunner& operator=(const ServerRunner&) = delete;

    bool Configure(uint16_t port, platform::EventLog* eventLog);
    // The server's live status (null: none); before RunUntilStopped.
    void SetLiveStatus(LiveStatus* status) { server.SetLiveStatus(status); }
    // Sees every group the receiver's reader reads (null: none); not owned,
    // set while no reader runs, must outlive the run.
    void SetGroupTap(OrvelDevice::GroupTap* tap) { device.SetGroupTap(tap); }
    // See UecpServerThread::SetReadWithoutClients; before RunUntilStopped.
    void SetReadWithoutClients(bool on) { server.SetReadWithoutClients(on); }
    // How many clients the group port serves now; any thread.
    size_t ClientCount() const { return server.ClientCount(); }
    // Whether the chosen receiver (any by default) is plugged in, open or not.
    bool ReceiverPresent() { return device.IsPresent(); }
    // Which receiver the server opens; before RunUntilStopped.
    void SetReceiverChoice(const ReceiverChoice& choice) { device.SetChoice(choice); }
    // Every receiver present, probed without opening any.
    std::vector<hid::InterfaceIdentity> Receivers() { return device.Receivers(); }
    // Whether the interface at path is the chosen receiver.
    bool IsChosenReceiver(const std::string& path) { return device.IsChosen(path); }
    // Starts the server, waits for the stop, stops the server. While it
    // waits, each item of `events` goes to onEvent on this thread, oldest
    // first; the items a stop leaves are not taken. Returns ok, or the
    // failure when the server thread failed or the run could not begin (its
    // error event is written then; its reported code is the exit code),
    // which ends the run like a stop.
    platform::Status RunUntilStopped(DeviceEventQueue& events, const DeviceEventHandler& onEvent)
        EXCLUDES(lock);
    // Raises the stop and returns at once; the run ends on its own thread.
    // With no run waiting, the next run ends at once.
    void RequestStop() EXCLUDES(lock);
    void DeviceArrived(const std::string& path);
    void DeviceRemoved(const std::string& path);
    // After lost device events: closes a device that has gone and opens one
    // that is there.
    void Rescan();
    // See TcpServerThread::SetListenAddress; taken by the next run.
    bool SetListenAddress(const std::string& text) { return server.SetListenAddress(text); }
    std::string ListenAddress() const { return server.GetListenAddress(); }
    // See TcpServerThread::SetMaxClients and UecpServerThread::SetControlNetwork.
    bool SetMaxClients(uint32_t n) { return server.SetMaxClients(n); }
    size_t MaxClients() const { return server.GetMaxClients(); }
    bool SetControlNetwork(const std::string& text) { return server.SetControlNetwork(text); }

    uint16_t Port() const { return port; }

private:
    // Whether the run is to end: a stop was asked for, or the server failed.
    bool Ending() EXCLUDES(lock);

    Mutex lock;
    // The queue the run waits on, between the run's start and its end.
    DeviceEventQueue* waiting GUARDED_BY(lock) = nullptr;
    bool stopRequested GUARDED_BY(lock) = false;  // a stop arrived for this run or the next
    OrvelDevice device;
    UecpServerThread server;
    uint16_t port = 0;
    platform::EventLog* eventLog = nullptr;
    platform::Status failure GUARDED_BY(lock);
};
