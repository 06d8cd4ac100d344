#include "service/orvel_bridge_service.h"

#include <cctype>
#include <cstdio>

#include "mqtt/transport.h"
#include "platform/ascii.h"
#include "platform/host_name.h"
#include "platform/event_sink.h"
#include "platform/message_box.h"
#include "platform/win32_error.h"
#include "platform/tcp.h"
#include "service/alarm_settings.h"
#include "service/mqtt_settings.h"
#include "server/control_network.h"
#include "service/program_strings.h"
#include "service/status_command.h"
#include "service/unit_file.h"
#include "service/usage_text.h"

namespace {
// The -control: word that lets any client control.
constexpr const char* kAnyController = "any";
}  // namespace

uint16_t ChoosePort(uint32_t storedPort, int argc, char** argv) {
    // A stored value outside the port range was not written by us; cut to
    // 16 bits it would name some unrelated port.
    uint16_t port = storedPort <= 0xFFFFu ? static_cast<uint16_t>(storedPort) : 0;
    if (port == 0 && argc == 2 && argv[1] != nullptr) {
        std::string argument = argv[1];
        for (char& c : argument) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const size_t first = argument.find_first_not_of('-');
        argument = first == std::string::npos ? "" : argument.substr(first);
        while (!argument.empty() && argument.back() == '-') argument.pop_back();
        if (argument.size() > 5 && argument.compare(0, 5, "PORT:") == 0 &&
            !ParsePort(argument.substr(5), port))
            port = 0;
    }
    return port != 0 ? port : OrvelBridgeService::kDefaultPort;
}

OrvelBridgeService::OrvelBridgeService(const ServicePlatform& platform, hid::HidBackend& hidBackend,
                                       hid::DeviceWatcher* watcher)
    : CNTService(platform),
      runner(*platform.clock, hidBackend),
      clock(*platform.clock),
      hidBackend(hidBackend),
      watcher(watcher) {
    if (platform.statusNotifier != nullptr)
        liveStatus = std::make_unique<LiveStatus>(*platform.statusNotifier, platform.language);
    Initialize();
}

OrvelBridgeService::~OrvelBridgeService() { UnregisterDeviceNotifications(); }

void OrvelBridgeService::Initialize() {
    const char* name = LoadProgramString(102, platform.language);
    serviceName = displayName = name;
    eventSource.SetSourceName(displayName);
    description = LoadProgramString(101, platform.language);
    messageFile = platform.executablePath.substr(0, kMaxPathBytes);
    deviceNotification = 0;
    // -SN:<name> names an instance; the installed command line carries it,
    // so that the manager's start is the same instance.
    allowServiceNameOption = true;
    // -SCL:<text> is added to the installed command line.
    allowCommandLineSuffix = true;
}

void OrvelBridgeService::ShowError(const CNTServiceCommandLineInfo& info,
                                   const std::string& message) {
    if (info.silent) return;
    std::fprintf(platform.err, "%s\n", message.c_str());
    std::fflush(platform.err);
}

uint32_t OrvelBridgeService::CheckInstanceSwitches(CNTServiceCommandLineInfo& info,
                                                   ReceiverChoice& choice) {
    if (!info.serviceName.empty()) {
        if (!ValidInstanceName(info.serviceName)) {
            ShowError(info, "orvelbridge: invalid instance name \"" + info.serviceName +
                                  "\": give 1 to 32 letters, digits, - and _, beginning with a "
                                  "letter or a digit");
            return win32::kInvalidParameter;
        }
        instance = CanonicalInstanceName(info.serviceName);
        info.serviceName = instance;
        serviceName = displayName = InstanceServiceName(instance);
        eventSource.SetSourceName(displayName);
        // The unit's Description= and the service's description say which
        // instance it is, where systemctl and the services list show them.
        description = std::string(LoadProgramString(101, platform.language)) + " (" + instance + ")";
    }
    std::string why;
    if (info.DeviceGiven() &&
        (info.deviceText.empty() || !ParseReceiverChoice(info.deviceText, choice, why))) {
        ShowError(info, "orvelbridge: invalid receiver \"" + info.deviceText + "\": " +
                              (info.deviceText.empty()
                                   ? "give its serial number, path=<path> or any (orvelbridge "
                                     "-list shows the receivers)"
                                   : why));
        return win32::kInvalidParameter;
    }
    if (info.PortGiven() && info.port == 0) {
        ShowError(info, "orvelbridge: invalid port \"" + info.portText +
                              "\": give a whole number from 1 to 65535");
        return win32::kInvalidParameter;
    }
    std::string other;
    if (info.PortGiven() && PortOfOtherInstance(info.port, other)) {
        ShowError(info, "orvelbridge: port " + std::to_string(info.port) + " is the port of " +
                              (other.empty() ? std::string("the default instance")
                                             : "the instance \"" + other + "\"") +
                              "; give each instance a port of its own");
        return win32::kInvalidParameter;
    }
    return 0;
}

bool OrvelBridgeService::PortOfOtherInstance(uint16_t port, std::string& other) {
    for (const std::string& name : OtherInstanceServiceNames(*platform.settings, serviceName)) {
        uint32_t stored = 0;
        const platform::Status read = settingsStore.GetSettingInt(name, "TCP", "ServerPort", stored);
        // Without a stored port an instance listens on the default one.
        const uint32_t used = read && stored >= 1 && stored <= 0xFFFFu ? stored : kDefaultPort;
        if (used == port) {
            InstanceOfServiceName(name, other);
            return true;
        }
    }
    return false;
}

uint32_t OrvelBridgeService::ListReceivers() {
    const std::vector<hid::InterfaceIdentity> found = runner.Receivers();
    if (found.empty()) {
        std::fputs("No receiver is plugged in.\n", platform.out);
    } else {
        std::fprintf(platform.out, "%zu receiver%s (choose one with -device:<serial> or -device:path=<path>):\n",
                     found.size(), found.size() == 1 ? "" : "s");
        for (const hid::InterfaceIdentity& r : found) {
            std::string line = "  serial " + (r.serial.empty() ? std::string("(none)") : r.serial);
            line += "  path=" + (r.location.empty() ? r.path : r.location);
            if (!r.location.empty() && r.location != r.path) line += "  (" + r.path + ")";
            std::fprintf(platform.out, "%s\n", line.c_str());
        }
    }
    std::fflush(platform.out);
    return 0;
}

uint32_t OrvelBridgeService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
    // Checked and stored before any action: a value that cannot be used or
    // kept ends the command with an error instead of a start on another
    // port or address than the operator asked for.
    ReceiverChoice choice;
    if (const uint32_t refused = CheckInstanceSwitches(info, choice)) return refused;
    platform::SocketAddress parsed;
    if (info.ListenGiven() && !platform::ParseAddress(info.listenText, 0, parsed)) {
        ShowError(info, "orvelbridge: invalid listen address \"" + info.listenText +
                              "\": give one numeric IPv4 or IPv6 address, such as 0.0.0.0, "
                              "127.0.0.1 or ::");
        return win32::kInvalidParameter;
    }
    alarm_settings::Checked alarmSettings;
    std::string alarmMessage;
    if (!alarm_settings::Check(info.alarmSwitches, alarmSettings, alarmMessage)) {
        ShowError(info, alarmMessage);
        return win32::kInvalidParameter;
    }
    mqtt_settings::Checked mqttSettings;
    if (!info.mqttSwitches.empty() && !mqtt::Available()) {
        ShowError(info, std::string("orvelbridge: ") + mqtt::UnavailableReason() + " (docs/windows.md)");
        return win32::kInvalidParameter;
    }
    if (!mqtt_settings::Check(info.mqttSwitches, mqttSettings, alarmMessage)) {
        ShowError(info, alarmMessage);
        return win32::kInvalidParameter;
    }
    if (info.ClientsGiven() && info.clients == 0) {
        ShowError(info, "orvelbridge: invalid number of clients \"" + info.clientsText +
                              "\": give a whole number from 1 to 64");
        return win32::kInvalidParameter;
    }
    ControlNetwork network;
    if (info.ControlGiven() && !platform::EqualsNoCase(info.controlText, kAnyController) &&
        !ControlNetwork::Parse(info.controlText, network)) {
        ShowError(info, "orvelbridge: invalid control network \"" + info.controlText +
                              "\": give a numeric address with or without a prefix length, such as "
                              "192.0.2.10, 192.0.2.0/24 or 2001:db8::/32, or \"any\"");
        return win32::kInvalidParameter;
    }
    if (info.PortGiven() && !WriteSettingInt("TCP", "ServerPort", info.port)) {
        ShowError(info, "orvelbridge: cannot store the port " + info.portText +
                              " in the state directory");
        return win32::kWriteFault;
    }
    if (info.ListenGiven() &&
        !WriteSettingString("TCP", "ListenAddress", info.listenText.c_str())) {
        ShowError(info, "orvelbridge: cannot store the listen address " + info.listenText +
                              " in the state directory");
        return win32::kWriteFault;
    }
    if (info.ClientsGiven() && !WriteSettingString("TCP", "Clients", info.clientsText.c_str())) {
        ShowError(info, "orvelbridge: cannot store the number of clients " + info.clientsText +
                              " in the state directory");
        return win32::kWriteFault;
    }
    if (info.ControlGiven()) {
        // "any" removes the restriction; the stored value is then empty.
        const std::string stored =
            platform::EqualsNoCase(info.controlText, kAnyController) ? std::string() : info.controlText;
        if (!WriteSettingString("TCP", "ControlNetwork", stored.c_str())) {
            ShowError(info, "orvelbridge: cannot store the control network " + info.controlText +
                                  " in the state directory");
            return win32::kWriteFault;
        }
    }
    // "any" stores nothing chosen, as the empty value.
    if (info.DeviceGiven() && !WriteSettingString("Device", "Receiver", choice.Text().c_str())) {
        ShowError(info, "orvelbridge: cannot store the receiver " + info.deviceText +
                              " in the state directory");
        return win32::kWriteFault;
    }
    if (!alarm_settings::Save(alarmSettings, AlarmStore(), alarmMessage)) {
        ShowError(info, alarmMessage);
        return win32::kWriteFault;
    }
    if (!mqtt_settings::Save(mqttSettings, MqttStore(), alarmMessage)) {
        ShowError(info, alarmMessage);
        return win32::kWriteFault;
    }
    if (info.action == CNTServiceCommandLineInfo::kMqtt) {
        info.WipeCredentials();
        std::fputs(mqtt_settings::Describe(MqttStore()).c_str(), platform.out);
        std::fflush(platform.out);
        return 0;
    }
    if (info.action == CNTServiceCommandLineInfo::kAlarms) {
        info.WipeCredentials();
        std::fputs(alarm_settings::Describe(AlarmStore()).c_str(), platform.out);
        std::fflush(platform.out);
        return 0;
    }
    if (info.action == CNTServiceCommandLineInfo::kList) {
        info.WipeCredentials();
        return ListReceivers();
    }
    if (info.action == CNTServiceCommandLineInfo::kVersion) {
        info.WipeCredentials();
        std::fprintf(platform.out, "OrvelBridge %s\n", ProgramVersion());
        std::fflush(platform.out);
        return 0;
    }
    if (info.action == CNTServiceCommandLineInfo::kStatus) {
        info.WipeCredentials();
        if (platform.serviceManager == nullptr) return 1722;
        return ShowServiceStatus(*platform.serviceManager, UnitNameFromServiceName(serviceName), displayName,
                                 platform.language, platform.out);
    }
    return CNTService::ProcessShellCommand(info);
}

alarm_settings::Store OrvelBridgeService::SectionStore(const char* section) {
    alarm_settings::Store store;
    store.read = [this, section](const char* entry, std::string& value) {
        value.clear();
        return GetSettingString(section, entry, value).ok();
    };
    store.write = [this, section](const char* entry, const char* value) {
        if (value != nullptr) return WriteSettingString(section, entry, value).ok();
        std::string stored;
        // Nothing stored is what "off" stores.
        return !GetSettingString(section, entry, stored).ok() ||
               DeleteSettingValue(section, entry).ok();
    };
    return store;
}

alarm_settings::Store OrvelBridgeService::AlarmStore() { return SectionStore(alarm_settings::kSection); }

alarm_settings::Store OrvelBridgeService::MqttStore() { return SectionStore(mqtt_settings::kSection); }

std::string OrvelBridgeService::ReceiverName() const {
    // What the operator calls it: a named instance by its name (site2), the
    // default one by its unit's name without ".service".
    if (!InstanceName().empty()) return InstanceName();
    std::string name = UnitNameFromServiceName(serviceName);
    const std::string suffix = ".service";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

void OrvelBridgeService::StartMqtt(mqtt::Settings& settings) {
    StopMqtt();
    publisher = std::make_unique<mqtt::Publisher>(std::move(settings), mqtt::MakeTransport(), clock, wallClock,
                                                  useEventLog ? &eventSource : nullptr);
    publisher->SetClientCount([this] { return runner.ClientCount(); });
    publisher->SetReceiverPresent(runner.ReceiverPresent());
    // Publishing is an extra: without it the group port still serves.
    if (const platform::Status started = publisher->Start(); !started) {
        ReportPartOff("MQTT publishing is off", FormatErrorText(0, started.ReportedCode(), true));
        publisher.reset();
        return;
    }
    groupTaps.second = publisher.get();
    runner.SetGroupTap(&groupTaps);
}

void OrvelBridgeService::StopMqtt() {
    if (!publisher) return;
    // The reader that fed it has been joined with the server's stop.
    groupTaps.second = nullptr;
    publisher->Stop();
    publisher.reset();
}

ServiceExit OrvelBridgeService::RunService(int argc, char** argv) {
    // Only "not stored" means the default: a stored value that cannot be
    // read (denied to the account, damaged, a failing disk) stops the start
    // rather than serve another port, or every interface where a narrower
    // one was meant.
    const auto unreadable = [](const platform::Status& read) {
        return !read && read.ReportedCode() != win32::kFileNotFound;
    };
    const auto stopUnreadable = [this](const char* what, const platform::Status& read) {
        return StopForStoredSetting(std::string("The stored ") + what + " cannot be read (" +
                                    FormatErrorText(0, read.ReportedCode(), true) + ")");
    };
    // A stored text into value (left as the default when none is stored);
    // false, with the end in `stop`, when one is there but cannot be read.
    ServiceExit stop;
    const auto readText = [&](const char* section, const char* entry, const char* what,
                              std::string& value) {
        const platform::Status read = GetSettingString(section, entry, value);
        if (!unreadable(read)) return true;
        stop = stopUnreadable(what, read);
        return false;
    };
    uint32_t stored = 0;
    const platform::Status portRead = GetSettingInt("TCP", "ServerPort", stored);
    // One longer than 4 bytes was read and is no port: ignored, as one
    // outside the port range is.
    if (unreadable(portRead) && portRead.ReportedCode() != win32::kMoreData)
        return stopUnreadable("port", portRead);
    // The default instance's stored port serves one start; a named
    // instance keeps its own, or after a restart it would take the default
    // port another instance serves.
    if (instance.empty()) DeleteSettingValue("TCP", "ServerPort");
    const uint16_t port = ChoosePort(stored, argc, argv);
    // Unlike the port, the address stays: it narrows who can connect, and a
    // restart must not widen it again.
    std::string listen = platform::kDefaultListenAddress;
    if (!readText("TCP", "ListenAddress", "listen address", listen)) return stop;
    if (!runner.SetListenAddress(listen))
        return StopForStoredSetting("The stored listen address \"" + listen + "\" is no address");

    // How many clients, and who may control: kept like the address. A value
    // that is there but cannot be read or used stops the service rather
    // than serving more clients, or letting other ones control, than meant.
    std::string clients = "1";
    if (!readText("TCP", "Clients", "number of clients", clients)) return stop;
    uint32_t limit = 0;
    if (!ParseClientLimit(clients, limit) || !runner.SetMaxClients(limit))
        return StopForStoredSetting("The stored number of clients \"" + clients +
                                    "\" cannot be used");
    std::string control;
    if (!readText("TCP", "ControlNetwork", "control network", control)) return stop;
    if (!runner.SetControlNetwork(control))
        return StopForStoredSetting("The stored control network \"" + control +
                                    "\" cannot be used");

    std::string receiver;
    if (!readText("Device", "Receiver", "receiver", receiver)) return stop;
    std::string why;
    if (!ParseReceiverChoice(receiver, receiverChoice, why))
        return StopForStoredSetting("The stored receiver \"" + receiver + "\" cannot be used");
    runner.SetReceiverChoice(receiverChoice);
    // MQTT: a broker's settings that are stored but cannot be used (a
    // password file that cannot be read) stop the start, as above.
    mqtt::Settings mqttSettings;
    std::string mqttWhy;
    const bool mqttOn = mqtt::Available() &&
                        mqtt_settings::Load(MqttStore(), mqtt_settings::DefaultPrefix(platform::HostName(), ReceiverName()),
                                            mqttSettings, mqttWhy);
    if (!mqttWhy.empty()) return StopForStoredSetting(mqttWhy);

    ReportStatus(svc::kStartPending, kPendingCheckPoint, kPendingWaitHint, svc::kNoChange);
    runner.Configure(port, useEventLog ? &eventSource : nullptr);
    // Only the manager shows a status line; the foreground run has none.
    runner.SetLiveStatus(Reporter().Connected() ? liveStatus.get() : nullptr);
    ReportStatus(svc::kRunning, svc::kNoChange, svc::kNoChange, svc::kNoChange);
    if (useEventLog) eventSource.Report(platform::kEventTypeInformation, 0x40000200, displayName);
    NoteReceivers();
    if (mqttOn) StartMqtt(mqttSettings);
    StartAlarms();
    RegisterDeviceNotifications();
    const platform::Status ended = runner.RunUntilStopped(
        deviceEvents, [this](const DeviceEventQueue::Item& item) { HandleDeviceEvent(item); });
    UnregisterDeviceNotifications();
    // What the stop left is dropped: the next run's start looks at what is
    // plugged in anyway.
    deviceEvents.Clear();
    StopAlarms();
    StopMqtt();
    if (!ended) return ServiceExit::Failed(ended);
    if (useEventLog) eventSource.Report(platform::kEventTypeInformation, 0x40000203, displayName);
    return ServiceExit::Clean();
}

void OrvelBridgeService::StartAlarms() {
    StopAlarms();
    std::vector<std::string> unreadable;
    const alarms::Config config = alarm_settings::Load(AlarmStore(), unreadable);
    for (const std::string& what : unreadable) {
        // The alarm stays off; the group port serves on.
        const size_t colon = what.find(':');
        if (useEventLog)
            eventSource.Report(platform::kEventTypeWarning, alarms::kUnreadableEvent, what.substr(0, colon),
                               what.substr(colon + 2));
    }
    // The alarms watch the signal whether or not a client is there.
    runner.SetReadWithoutClients(config.Any() || publisher != nullptr);
    alarmMonitor = std::make_unique<alarms::Monitor>(config, clock, wallClock, useEventLog ? &eventSource : nullptr);
    LiveStatus* status = Reporter().Connected() ? liveStatus.get() : nullptr;
    if (status != nullptr) {
        status->SetAlarms("");
        alarmMonitor->SetActiveHandler([this, status](const std::string* text) {
            if (text != nullptr) status->SetAlarms(*text);
            const uint32_t now = clock.TickCount();
            status->Publish(now);
            return status->PendingMs(now);
        });
    }
    if (publisher) {
        mqtt::Publisher* to = publisher.get();
        alarmMonitor->SetTransitionHandler(
            [to](const alarms::Transition& t, const std::vector<alarms::ActiveAlarm>& active) { to->OnAlarm(t, active); });
    }
    // The alarms are an extra: without them the group port still serves.
    if (const platform::Status started = alarmMonitor->Start(); !started) {
        ReportPartOff("Alarms are off", FormatErrorText(0, started.ReportedCode(), true));
        alarmMonitor.reset();
        runner.SetReadWithoutClients(publisher != nullptr);
        return;
    }
    alarmMonitor->ReceiverPresent(runner.ReceiverPresent());
    groupTaps.first = alarmMonitor.get();
    runner.SetGroupTap(&groupTaps);
}

void OrvelBridgeService::StopAlarms() {
    if (!alarmMonitor) return;
    // The reader that fed it has been joined with the server's stop.
    groupTaps.first = nullptr;
    alarmMonitor->Stop();
    alarmMonitor.reset();
}

void OrvelBridgeService::ShowReceiverPresence() {
    if (publisher) publisher->SetReceiverPresent(runner.ReceiverPresent());
    if (alarmMonitor) alarmMonitor->ReceiverPresent(runner.ReceiverPresent());
}

ServiceExit OrvelBridgeService::StopForStoredSetting(const std::string& why) {
    if (useEventLog) eventSource.ReportText(platform::kEventTypeError, why);
    return ServiceExit::Failed(platform::Status::Failure(platform::ErrorKind::kInvalidData,
                                                         win32::kInvalidParameter, why));
}

void OrvelBridgeService::OnStop() {
    // "Stopping" must not be overwritten by the server's last figures.
    if (liveStatus) liveStatus->Stop();
    ReportStatus(svc::kStopPending, kPendingCheckPoint, kPendingWaitHint, svc::kNoChange);
    runner.RequestStop();
}

void OrvelBridgeService::OnShutdown() { OnStop(); }

uint32_t OrvelBridgeService::OnDeviceEvent(uint32_t eventType, void* eventData) {
    const auto* broadcast = static_cast<const svc::DeviceInterfaceBroadcast*>(eventData);
    if (broadcast == nullptr || broadcast->deviceType != svc::kDeviceTypeInterface) return 0;
    // A path longer than kMaxPathBytes becomes the empty path.
    const std::string path =
        broadcast->name.size() <= kMaxPathBytes ? broadcast->name : std::string();
    if (eventType == svc::kDeviceArrival)
        deviceEvents.Push({DeviceEventQueue::Item::Kind::kArrival, path});
    else if (eventType == svc::kDeviceRemoveComplete)
        deviceEvents.Push({DeviceEventQueue::Item::Kind::kRemoval, path});
    return 0;
}

void OrvelBridgeService::HandleDeviceEvent(const DeviceEventQueue::Item& item) {
    switch (item.kind) {
        case DeviceEventQueue::Item::Kind::kArrival:
            if (ArrivalIsOurs(item.path) && useEventLog)
                eventSource.Report(platform::kEventTypeInformation, 0x40000214);
            runner.DeviceArrived(item.path);
            break;
        case DeviceEventQueue::Item::Kind::kRemoval:
            if (RemovalIsOurs(item.path) && useEventLog)
                eventSource.Report(platform::kEventTypeInformation, 0x40000215);
            runner.DeviceRemoved(item.path);
            break;
        case DeviceEventQueue::Item::Kind::kLookAgain:
            if (item.reportLoss && useEventLog)
                eventSource.ReportText(platform::kEventTypeWarning,
                                       "Device events were lost; looking for the receiver again");
            runner.Rescan();
            break;
    }
    ShowReceiverPresence();
}

void OrvelBridgeService::NoteReceivers() {
    const std::vector<hid::InterfaceIdentity> found = runner.Receivers();
    if (receiverChoice.IsAny()) {
        if (found.size() > 1 && useEventLog)
            eventSource.Report(platform::kEventTypeWarning, kSeveralReceiversEvent,
                               std::to_string(found.size()));
        return;
    }
    ownPaths = ChosenPaths(receiverChoice, found, hidBackend);
}

bool OrvelBridgeService::ArrivalIsOurs(const std::string& path) {
    if (receiverChoice.IsAny()) {
        // Every arrival is news to an instance that takes any receiver; a
        // receiver that joins another one is also a warning.
        const std::vector<hid::InterfaceIdentity> found = runner.Receivers();
        bool receiver = false;
        for (const hid::InterfaceIdentity& r : found) receiver |= hidBackend.SamePath(r.path, path);
        if (receiver && found.size() > 1 && useEventLog)
            eventSource.Report(platform::kEventTypeWarning, kSeveralReceiversEvent,
                               std::to_string(found.size()));
        return true;
    }
    if (!runner.IsChosenReceiver(path)) return false;
    for (const std::string& p : ownPaths)
        if (hidBackend.SamePath(p, path)) return true;
    ownPaths.push_back(path);
    return true;
}

bool OrvelBridgeService::RemovalIsOurs(const std::string& path) {
    if (receiverChoice.IsAny()) return true;
    // Gone, the interface can no longer be asked whose it was: only a path
    // this instance's receiver was seen at counts.
    for (auto it = ownPaths.begin(); it != ownPaths.end(); ++it) {
        if (hidBackend.SamePath(*it, path)) {
            ownPaths.erase(it);
            return true;
        }
    }
    return false;
}

void OrvelBridgeService::ShowUsage() {
    const std::string text = UsageText(platform.language);
    std::fputs(text.c_str(), platform.out);
    std::fflush(platform.out);
    // Where the printed text closes with the program (Windows, started from
    // Explorer), the box keeps it on the screen until it has been read.
    if (!platform::StandardOutputIsSeen()) platform::ShowMessageBox(displayName, text);
}

void OrvelBridgeService::RegisterDeviceNotifications() {
    // Only where the manager delivers controls: never in the foreground.
    if (systemDeviceEvents || dispatchedWatch || deviceNotification != 0 || !Reporter().Connected()) return;
    // A system dispatcher delivers the system's own device-event controls;
    // only a watcher the system knows nothing of (the simulated receiver)
    // needs a wait of its own there.
    if (platform.serviceDispatch != nullptr && watcher == nullptr) {
        if (const platform::Status watch = platform.serviceDispatch->WatchDeviceInterfaces(); !watch) {
            ReportPartOff("Device events are off", FormatErrorText(0, watch.ReportedCode(), true));
            return;
        }
        systemDeviceEvents = true;
        return;
    }
    if (watcher == nullptr) return;
    if (const platform::Status started = watcher->Start(); !started.ok()) {
        // The service runs on, but plugging the receiver in again will not be
        // noticed until the next client connects: the operator must know.
        ReportPartOff("Device events are off", started.Message());
        return;
    }
    if (platform.serviceDispatch != nullptr) {
        const platform::Status watch = platform.serviceDispatch->WatchSource(
            platform::ReadyWhenEventsWait(*watcher), [this] { TakeDeviceEvents(); });
        if (!watch) {
            watcher->Stop();
            ReportPartOff("Device events are off", FormatErrorText(0, watch.ReportedCode(), true));
            return;
        }
        dispatchedWatch = true;
        return;
    }
    deviceNotification = AddControlSource(platform::ReadyWhenEventsWait(*watcher), [this] { TakeDeviceEvents(); });
}

void OrvelBridgeService::ReportPartOff(const char* sentence, const std::string& why) {
    if (useEventLog)
        eventSource.ReportText(platform::kEventTypeWarning, std::string(sentence) + " (" + why + ")");
}

void OrvelBridgeService::UnregisterDeviceNotifications() {
    if (systemDeviceEvents) {
        platform.serviceDispatch->UnwatchDeviceInterfaces();
        systemDeviceEvents = false;
    }
    if (dispatchedWatch) {
        // The wait ends before the watcher it waits on is stopped.
        platform.serviceDispatch->UnwatchSource();
        dispatchedWatch = false;
        watcher->Stop();
    }
    if (deviceNotification == 0) return;
    RemoveControlSource(deviceNotification);
    deviceNotification = 0;
    watcher->Stop();
}

void OrvelBridgeService::TakeDeviceEvents() {
    hid::DeviceEvent event;
    while (watcher->Next(event)) {
        svc::DeviceInterfaceBroadcast broadcast;
        broadcast.name = event.path;
        DispatchControl(svc::kControlDeviceEvent, static_cast<uint32_t>(event.type), &broadcast);
    }
    // Events were lost (the monitor's queue overflowed): whatever arrived or
    // left meanwhile is found by looking again.
    // One warning for a run of overflows, not one per wake-up. The run also
    // ends after a quiet spell: with no device event in between, an overrun
    // minutes later is a new loss the operator must hear of. The runs are
    // the drains' to tell; the body writes the warning and looks.
    if (watcher->TakeOverflow()) {
        const uint32_t now = clock.TickCount();
        const bool newBurst =
            !overflowBurst || ElapsedMs(now, lastOverflowTick) >= kOverflowQuietMs;
        overflowBurst = true;
        lastOverflowTick = now;
        deviceEvents.Push({DeviceEventQueue::Item::Kind::kLookAgain, std::string(), newBurst});
    } else {
        overflowBurst = false;
    }
}
