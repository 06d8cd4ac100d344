#include "service/orvel_bridge_service.h"

#include <cctype>
#include <cstdio>

#include "platform/ascii.h"
#include "platform/event_sink.h"
#include "platform/win32_error.h"
#include "platform/tcp.h"
#include "server/control_network.h"
#include "service/program_strings.h"
#include "service/status_command.h"
#include "service/unit_file.h"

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
    : CNTService(platform), runner(*platform.clock, hidBackend), clock(*platform.clock), watcher(watcher) {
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
    messageFile = platform.executablePath.substr(0, kPathBufferSize - 1);
    deviceNotification = 0;
}

void OrvelBridgeService::ShowError(const CNTServiceCommandLineInfo& info,
                                   const std::string& message) {
    if (info.silent) return;
    std::fprintf(platform.err, "%s\n", message.c_str());
    std::fflush(platform.err);
}

uint32_t OrvelBridgeService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
    // Checked and stored before any action: a value that cannot be used or
    // kept ends the command with an error instead of a start on another
    // port or address than the operator asked for.
    if (info.PortGiven() && info.port == 0) {
        ShowError(info, "orvelbridge: invalid port \"" + info.portText +
                              "\": give a whole number from 1 to 65535");
        return win32::kInvalidParameter;
    }
    platform::ListenAddress parsed;
    if (info.ListenGiven() && !platform::ParseListenAddress(info.listenText, 0, parsed)) {
        ShowError(info, "orvelbridge: invalid listen address \"" + info.listenText +
                              "\": give one numeric IPv4 or IPv6 address, such as 0.0.0.0, "
                              "127.0.0.1 or ::");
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
    if (info.action == CNTServiceCommandLineInfo::kStatus) {
        info.WipeCredentials();
        if (platform.serviceManager == nullptr) return 1722;
        return ShowServiceStatus(*platform.serviceManager, UnitNameFromServiceName(serviceName), displayName,
                                 platform.language, platform.out);
    }
    return CNTService::ProcessShellCommand(info);
}

void OrvelBridgeService::RunService(int argc, char** argv) {
    const uint32_t stored = GetSettingInt("TCP", "ServerPort", 0);
    DeleteSettingValue("TCP", "ServerPort");
    const uint16_t port = ChoosePort(stored, argc, argv);
    // Unlike the port, the address stays: it narrows who can connect, and a
    // restart must not widen it again.
    const std::string listen =
        GetSettingString("TCP", "ListenAddress", platform::kDefaultListenAddress, nullptr);
    if (!runner.SetListenAddress(listen)) {
        // Never fall back to every interface when a narrower one was meant.
        if (useEventLog)
            eventSource.ReportText(platform::kEventTypeError,
                                   "The stored listen address \"" + listen + "\" is no address");
        TerminateService(win32::kInvalidParameter, 0);
    }

    // How many clients, and who may control: kept like the address. A value
    // that is there but cannot be read or used stops the service rather
    // than serving more clients, or letting other ones control, than meant.
    uint32_t error = 0;
    const std::string clients = GetSettingString("TCP", "Clients", "1", &error);
    uint32_t limit = 0;
    if ((error != 0 && error != win32::kFileNotFound) || !ParseClientLimit(clients, limit) ||
        !runner.SetMaxClients(limit)) {
        if (useEventLog)
            eventSource.ReportText(platform::kEventTypeError,
                                   "The stored number of clients \"" + clients + "\" cannot be used");
        TerminateService(win32::kInvalidParameter, 0);
    }
    error = 0;
    const std::string control = GetSettingString("TCP", "ControlNetwork", "", &error);
    if ((error != 0 && error != win32::kFileNotFound) || !runner.SetControlNetwork(control)) {
        if (useEventLog)
            eventSource.ReportText(platform::kEventTypeError,
                                   "The stored control network \"" + control + "\" cannot be used");
        TerminateService(win32::kInvalidParameter, 0);
    }

    ReportStatus(svc::kStartPending, kPendingCheckPoint, kPendingWaitHint, svc::kNoChange);
    runner.Configure(port, useEventLog ? &eventSource : nullptr);
    // Only the manager shows a status line; the foreground run has none.
    runner.SetLiveStatus(HasStatusHandle() ? liveStatus.get() : nullptr);
    ReportStatus(svc::kRunning, svc::kNoChange, svc::kNoChange, svc::kNoChange);
    if (useEventLog) eventSource.Report(platform::kEventTypeInformation, 0x40000200, displayName);
    RegisterDeviceNotifications();
    const uint32_t failure = runner.RunUntilStopped();
    UnregisterDeviceNotifications();
    if (failure != 0) TerminateService(failure, 0);
    if (useEventLog) eventSource.Report(platform::kEventTypeInformation, 0x40000203, displayName);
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
    // The path travels in a buffer of 260 bytes; one that does not fit
    // becomes the empty path.
    const std::string path =
        broadcast->name.size() < kPathBufferSize ? broadcast->name : std::string();
    if (eventType == svc::kDeviceArrival) {
        if (useEventLog) eventSource.Report(platform::kEventTypeInformation, 0x40000214);
        runner.DeviceArrived(path);
    } else if (eventType == svc::kDeviceRemoveComplete) {
        if (useEventLog) eventSource.Report(platform::kEventTypeInformation, 0x40000215);
        runner.DeviceRemoved(path);
    }
    return 0;
}

void OrvelBridgeService::ShowUsage() {
    std::fprintf(platform.out,
                 "Usage: OrvelBridge [ -install | -uninstall | -remove | -start | -stop | "
                 "-port:xxxx | -listen:address | -clients:n | -control:network | -help | -? ]\n");
    std::fflush(platform.out);
}

void OrvelBridgeService::RegisterDeviceNotifications() {
    // Only where the manager delivers controls: never in the foreground.
    if (systemDeviceEvents || dispatchedWatch || deviceNotification != 0 || !HasStatusHandle()) return;
    // A system dispatcher delivers the system's own device-event controls;
    // only a watcher the system knows nothing of (the simulated receiver)
    // needs a wait of its own there.
    if (platform.serviceDispatch != nullptr && watcher == nullptr) {
        if (const uint32_t error = platform.serviceDispatch->WatchDeviceInterfaces()) {
            ReportDeviceEventsOff(FormatErrorText(0, error, true));
            return;
        }
        systemDeviceEvents = true;
        return;
    }
    if (watcher == nullptr) return;
    uint32_t error = 0;
    std::string message;
    if (!watcher->Start(error, message)) {
        // The service runs on, but plugging the receiver in again will not be
        // noticed until the next client connects: the operator must know.
        ReportDeviceEventsOff(message);
        return;
    }
    if (platform.serviceDispatch != nullptr) {
        error = platform.serviceDispatch->WatchSource(platform::ReadyWhenEventsWait(*watcher),
                                                      [this] { TakeDeviceEvents(); });
        if (error != 0) {
            watcher->Stop();
            ReportDeviceEventsOff(FormatErrorText(0, error, true));
            return;
        }
        dispatchedWatch = true;
        return;
    }
    deviceNotification = AddControlSource(platform::ReadyWhenEventsWait(*watcher), [this] { TakeDeviceEvents(); });
}

void OrvelBridgeService::ReportDeviceEventsOff(const std::string& why) {
    if (useEventLog)
        eventSource.ReportText(platform::kEventTypeWarning, "Device events are off (" + why + ")");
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
    // minutes later is a new loss the operator must hear of.
    if (watcher->TakeOverflow()) {
        const uint32_t now = clock.TickCount();
        const bool newBurst = !overflowBurst || ElapsedMs(now, lastOverflowTick) >= kOverflowQuietMs;
        if (newBurst && useEventLog)
            eventSource.ReportText(platform::kEventTypeWarning,
                                   "Device events were lost; looking for the receiver again");
        overflowBurst = true;
        lastOverflowTick = now;
        runner.Rescan();
    } else {
        overflowBurst = false;
    }
}
