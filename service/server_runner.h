#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/event_log.h"
#include "platform/hid.h"
#include "platform/mutex.h"
#include "device/orvel_device.h"
#include "server/uecp_server_thread.h"

// Runs the group-port server from the service's body until a stop arrives.
//
// A stop that comes before the run has begun waiting is remembered, and the
// run that follows ends at once: the control may well arrive between the
// RUNNING report and the wait.
class ServerRunner {
public:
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
    // Starts the server, waits for the stop, stops the server. Returns 0, or
    // the exit code when the server thread failed or the run could not
    // begin (its error event is written then), which ends the run like a
    // stop.
    uint32_t RunUntilStopped() EXCLUDES(lock);
    // Raises the stop and returns once the run has ended; with no run
    // waiting, returns at once and the next run ends at once.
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
    Mutex lock;
    ConditionVariable runEnded;
    bool running GUARDED_BY(lock) = false;        // a run is between its start and its end
    bool stopRequested GUARDED_BY(lock) = false;  // a stop arrived for this run or the next
    std::unique_ptr<Event> stopSignal;  // made by the first run, before anything can set it
    OrvelDevice device;
    UecpServerThread server;
    uint16_t port = 0;
    platform::EventLog* eventLog = nullptr;
    uint32_t failure GUARDED_BY(lock) = 0;
};
