#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alarms/alarm_monitor.h"
#include "device/receiver_choice.h"
#include "mqtt/publisher.h"
#include "platform/clock.h"
#include "platform/device_watcher.h"
#include "platform/hid.h"
#include "service/alarm_settings.h"
#include "service/device_event_queue.h"
#include "service/instance.h"
#include "service/nt_service.h"
#include "service/server_runner.h"

// The port the body listens on: the stored one (low 16 bits), else a single
// start argument "PORT:<n>" (any case, '-' trimmed at both ends), else 6666.
uint16_t ChoosePort(uint32_t storedPort, int argc, char** argv);

// The program's service: names and texts, the port choice, the group-port
// run, and the device events handed on to the connection.
//
// The control handlers only signal the body and return: the stop raises the
// runner's stop, a device event is queued for the body, which does its work
// on its own thread while it waits for the stop.
class OrvelBridgeService : public CNTService {
public:
    // The watcher may be null (no device events).
    OrvelBridgeService(const ServicePlatform& platform, hid::HidBackend& hidBackend,
                       hid::DeviceWatcher* watcher);
    ~OrvelBridgeService() override;

    uint32_t ProcessShellCommand(CNTServiceCommandLineInfo& info) override;
    ServiceExit RunService(int argc, char** argv) override;
    void OnStop() override;
    void OnShutdown() override;
    uint32_t OnDeviceEvent(uint32_t eventType, void* eventData) override;
    void ShowUsage() override;
    virtual void Initialize();

    // The instance this process is (-SN:<name>, in lower case), "" for the
    // default one: what tells this service's receiver from the others'
    // wherever a name is needed (its service name is
    // InstanceServiceName(InstanceName())).
    const std::string& InstanceName() const { return instance; }
    std::string ServiceNameForOption(const std::string& name) override {
        return InstanceServiceName(CanonicalInstanceName(name));
    }

    void RegisterDeviceNotifications();
    void UnregisterDeviceNotifications();

    static constexpr uint16_t kDefaultPort = 6666;
    static constexpr uint32_t kPendingCheckPoint = 1;
    static constexpr uint32_t kPendingWaitHint = 30000;
    // The longest path taken, in bytes: the system's old path buffer held
    // 259 and the NUL. Nothing here is that buffer any more; the limit is
    // kept so that the message file stored and the device paths matched
    // stay what they were: a longer device path is the empty path, a
    // longer program path is cut.
    static constexpr size_t kMaxPathBytes = 259;
    // Several receivers are plugged in and none is chosen (%1: how many).
    static constexpr uint32_t kSeveralReceiversEvent = 0x8000021C;

protected:
    ServerRunner runner;
    // The STATUS= line while the service runs under the manager.
    std::unique_ptr<LiveStatus> liveStatus;
    // Decodes every group and raises the configured alarms, for one run.
    std::unique_ptr<alarms::Monitor> alarmMonitor;
    // Publishes to the broker for one run, when MQTT is on; made before
    // the alarms start and ended after they stop.
    std::unique_ptr<mqtt::Publisher> publisher;

    // The receiver's part of the default topic prefix: the service's name.
    virtual std::string ReceiverName() const;

private:
    // Reads and writes the values of one settings section of this
    // instance; section must be a literal (the store keeps the pointer).
    alarm_settings::Store SectionStore(const char* section);
    // The "Alarms" section of this service's settings.
    alarm_settings::Store AlarmStore();
    // Reads the stored alarms (warning of any that cannot be read) and
    // starts the monitor the reader feeds.
    void StartAlarms();
    void StopAlarms();
    // The "MQTT" section of this service's settings.
    alarm_settings::Store MqttStore();
    // Starts the publisher with the stored settings (taken, password and all).
    void StartMqtt(mqtt::Settings& settings);
    void StopMqtt();
    void ShowReceiverPresence();
    // On the thread that waits on the watcher: queues what it reports.
    void TakeDeviceEvents();
    // On the body's thread: a queued device event's events and its step on
    // the receiver.
    void HandleDeviceEvent(const DeviceEventQueue::Item& item);
    // A warning that a part the group port can do without (hotplug, the
    // alarms, MQTT) is off, with the reason; the service runs on.
    void ReportPartOff(const char* sentence, const std::string& why);
    void ShowError(const CNTServiceCommandLineInfo& info, const std::string& message);
    // -SN:, -device: and the port against the other instances' ports,
    // checked before anything is stored; 0 or the code to end with.
    uint32_t CheckInstanceSwitches(CNTServiceCommandLineInfo& info, ReceiverChoice& choice);
    // The other instance whose port this is ("" for the default one), when
    // one has it.
    bool PortOfOtherInstance(uint16_t port, std::string& other);
    // -list: every receiver present.
    uint32_t ListReceivers();
    // At the start: the receivers that are this instance's, or a warning
    // when several are there and none is chosen.
    void NoteReceivers();
    // An arrival or removal at path is this instance's to report.
    bool ArrivalIsOurs(const std::string& path);
    bool RemovalIsOurs(const std::string& path);
    // An error event with the reason; the start ends with 87.
    ServiceExit StopForStoredSetting(const std::string& why);

    // Overruns further apart than this are separate bursts, each reported.
    static constexpr uint32_t kOverflowQuietMs = 10 * 1000;

    // Hands each group to the alarms and to the publisher.
    class GroupFanOut final : public OrvelDevice::GroupTap {
    public:
        void OnGroup(const uint8_t* entry) override {
            if (OrvelDevice::GroupTap* t = first.load()) t->OnGroup(entry);
            if (OrvelDevice::GroupTap* t = second.load()) t->OnGroup(entry);
        }
        std::atomic<OrvelDevice::GroupTap*> first{nullptr};
        std::atomic<OrvelDevice::GroupTap*> second{nullptr};
    };

    Clock& clock;
    hid::HidBackend& hidBackend;
    std::string instance;
    ReceiverChoice receiverChoice;  // set by the start before notifications run
    // The paths this instance's receiver was seen at, for its removal; the
    // body's thread alone reads and writes them.
    std::vector<std::string> ownPaths;
    // From the handlers to the body.
    DeviceEventQueue deviceEvents;
    alarms::SystemWallClock wallClock;
    GroupFanOut groupTaps;
    hid::DeviceWatcher* watcher;
    int deviceNotification = 0;  // control source while registered, 0 for none
    bool systemDeviceEvents = false;  // registered with the system's dispatcher
    bool dispatchedWatch = false;     // the watcher waited on by the system's dispatcher
    // The watcher's drains, on the thread that waits on it.
    bool overflowBurst = false;  // the last drain found lost events
    uint32_t lastOverflowTick = 0;
};
