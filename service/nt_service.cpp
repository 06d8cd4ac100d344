#include "service/nt_service.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/event.h"
#include "platform/linux/event_fd.h"
#include "platform/exception_code.h"
#include "platform/last_error.h"
#include "platform/win32_error.h"
#include "resources/message_table.h"
#include "resources/string_table.h"

namespace {

std::atomic<CNTService*> currentService{nullptr};

bool IsPending(uint32_t state) {
    return state == svc::kStartPending || state == svc::kStopPending ||
           state == svc::kContinuePending || state == svc::kPausePending;
}

const char* StateText(uint32_t state) {
    switch (state) {
        case svc::kStopped: return "Stopped";
        case svc::kStartPending: return "Starting";
        case svc::kStopPending: return "Stopping";
        case svc::kRunning: return "Running";
        case svc::kContinuePending: return "Continuing";
        case svc::kPausePending: return "Pausing";
        case svc::kPaused: return "Paused";
        default: return "Unknown state";
    }
}

// Blocks the signals for this thread and every thread it starts afterwards,
// and returns a signalfd that reads them.
int BlockedSignalFd(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : signals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

void TerminateService(uint32_t exitCode, uint32_t serviceExitCode) {
    throw CNTServiceTerminateException{exitCode, serviceExitCode};
}

std::string StatusAssignments(const svc::ServiceStatus& status) {
    std::string text;
    switch (status.currentState) {
        case svc::kRunning: text = "READY=1\n"; break;
        case svc::kStopPending: text = "STOPPING=1\n"; break;
        default: break;
    }
    text += "STATUS=";
    text += StateText(status.currentState);
    if (status.currentState == svc::kStopped &&
        (status.win32ExitCode != 0 || status.serviceSpecificExitCode != 0)) {
        text += ", exit code " + std::to_string(status.win32ExitCode);
        if (status.win32ExitCode == win32::kServiceSpecificError)
            text += " (service code " + std::to_string(status.serviceSpecificExitCode) + ")";
    }
    if (IsPending(status.currentState) && status.waitHint != 0)
        text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000u);
    return text;
}

std::vector<std::string> ForegroundArguments(const std::vector<std::string>& arguments) {
    static const char* const kDropped[] = {"-debug", "/debug", "-app", "/app",
                                           "-application", "/application", "-console", "/console"};
    std::vector<std::string> kept;
    for (const std::string& a : arguments) {
        bool drop = false;
        for (const char* d : kDropped) drop = drop || strcasecmp(a.c_str(), d) == 0;
        if (!drop) kept.push_back(a);
    }
    return kept;
}

CNTService::CNTService(const ServicePlatform& platform)
    : platform(platform), settingsStore(*platform.settings) {
    Init();
}

CNTService::CNTService(const ServicePlatform& platform, const char* name, const char* display,
                       uint32_t accepted, const char* text)
    : controlsAccepted(accepted),
      serviceName(name != nullptr ? name : ""),
      displayName(display != nullptr ? display : ""),
      description(text != nullptr ? text : ""),
      platform(platform),
      settingsStore(*platform.settings) {
    Init();
}

void CNTService::Init() {
    eventSource.SetSink(platform.eventSink);
    eventSource.SetLanguage(platform.language);
    eventSource.SetSourceName(displayName);
    currentService = this;
}

CNTService::~CNTService() {
    // Signal handlers and the console thread look the service up here; a
    // dangling pointer would send them into freed memory.
    CNTService* self = this;
    currentService.compare_exchange_strong(self, nullptr);
    WipeString(password);
    WipeString(accountName);
}

CNTService* CNTService::Current() { return currentService.load(); }

std::string CNTService::LoadString(uint32_t id) const {
    const char* text = resources::LoadString(id, platform.language);
    return text != nullptr ? text : "";
}

// Settings: the store finds the key by the current service name.
bool CNTService::WriteSettingString(const char* section, const char* entry, const char* value) {
    return settingsStore.WriteSettingString(serviceName, flushSettings, section, entry, value);
}
bool CNTService::WriteSettingInt(const char* section, const char* entry, uint32_t value) {
    return settingsStore.WriteSettingInt(serviceName, flushSettings, section, entry, value);
}
bool CNTService::WriteSettingStringList(const char* section, const char* entry,
                                        const std::vector<std::string>& list) {
    return settingsStore.WriteSettingStringList(serviceName, flushSettings, section, entry, list);
}
bool CNTService::WriteSettingBinary(const char* section, const char* entry, const uint8_t* bytes,
                                    uint32_t count) {
    return settingsStore.WriteSettingBinary(serviceName, flushSettings, section, entry, bytes,
                                            count);
}
std::string CNTService::GetSettingString(const char* section, const char* entry,
                                         const char* defaultValue, uint32_t* error) {
    return settingsStore.GetSettingString(serviceName, section, entry, defaultValue, error);
}
uint32_t CNTService::GetSettingInt(const char* section, const char* entry, uint32_t defaultValue,
                                   uint32_t* error) {
    return settingsStore.GetSettingInt(serviceName, section, entry, defaultValue, error);
}
bool CNTService::GetSettingStringList(const char* section, const char* entry,
                                      std::vector<std::string>& list) {
    return settingsStore.GetSettingStringList(serviceName, section, entry, list);
}
bool CNTService::GetSettingBinary(const char* section, const char* entry,
                                  std::unique_ptr<uint8_t[]>& block, uint32_t& count) {
    return settingsStore.GetSettingBinary(serviceName, section, entry, block, count);
}
bool CNTService::DeleteSettingValue(const char* section, const char* entry) {
    return settingsStore.DeleteSettingValue(serviceName, section, entry);
}

// ---- status ----

bool CNTService::ReportStatus(uint32_t state, uint32_t point, uint32_t hint, uint32_t accepted) {
    return ReportStatusFull(state, point, hint, accepted, 0, 0);
}

bool CNTService::ReportCurrentStatus() {
    // The state is read and reported in one step, so a STOPPED report from
    // the service thread cannot slip in between.
    std::lock_guard guard(statusLock);
    return ReportStatus(currentState, svc::kNoChange, svc::kNoChange, svc::kNoChange);
}

bool CNTService::ReportStatusFull(uint32_t state, uint32_t point, uint32_t hint,
                                  uint32_t accepted, uint32_t exitCode, uint32_t serviceExitCode) {
    svc::ServiceStatus status;
    bool haveHandle;
    {
        std::lock_guard guard(statusLock);
        // The final STOPPED ends the reports: a stop read from the signals
        // after it must not make the manager see the service stopping again.
        if (finalStatusSent) return false;
        if (finalStatus && state == svc::kStopped) finalStatusSent = true;
        currentState = state;
        if (state != svc::kStopped) exitCode = serviceExitCode = 0;
        if (state == svc::kStopped || state == svc::kRunning || state == svc::kPaused)
            point = hint = 0;
        if (point != svc::kNoChange) checkPoint = point;
        if (hint != svc::kNoChange) waitHint = hint;
        if (accepted != svc::kNoChange) controlsAccepted = accepted;
        status.serviceType = svc::kWin32OwnProcess;
        status.currentState = state;
        status.controlsAccepted = IsPending(state) ? 0 : controlsAccepted;
        status.win32ExitCode = exitCode;
        status.serviceSpecificExitCode = serviceExitCode;
        status.checkPoint = checkPoint;
        status.waitHint = waitHint;
        lastStatus = status;
        if (state == svc::kStopped) {
            stoppedExitCode = exitCode;
            stoppedServiceExitCode = serviceExitCode;
        }
        haveHandle = statusHandle;
    }
    if (!haveHandle) return false;
    return SendStatus(status);
}

bool CNTService::SendStatus(const svc::ServiceStatus& status) {
    return platform.statusNotifier->Notify(StatusAssignments(status));
}

svc::ServiceStatus CNTService::LastStatus() {
    std::lock_guard guard(statusLock);
    return lastStatus;
}

bool CNTService::HasStatusHandle() {
    std::lock_guard guard(statusLock);
    return statusHandle;
}

bool CNTService::RegisterControlHandler() {
    std::lock_guard guard(statusLock);
    statusHandle = platform.statusNotifier != nullptr && platform.statusNotifier->Connect();
    return statusHandle;
}

uint32_t CNTService::DispatchControl(uint32_t control, uint32_t eventType, void* eventData) {
    uint32_t result = 0;
    switch (control) {
        case svc::kControlStop: OnStop(); break;
        case svc::kControlPause: OnPause(); break;
        case svc::kControlContinue: OnContinue(); break;
        case svc::kControlInterrogate: OnInterrogate(); break;
        case svc::kControlShutdown: OnShutdown(); break;
        case svc::kControlParamChange: OnParamChange(); break;
        case svc::kControlNetBindAdd: OnNetBindAdd(); break;
        case svc::kControlNetBindRemove: OnNetBindRemove(); break;
        case svc::kControlNetBindEnable: OnNetBindEnable(); break;
        case svc::kControlNetBindDisable: OnNetBindDisable(); break;
        case svc::kControlDeviceEvent: result = OnDeviceEvent(eventType, eventData); break;
        case svc::kControlHardwareProfileChange:
            result = OnHardwareProfileChange(eventType, eventData);
            break;
        case svc::kControlPowerEvent: result = OnPowerEvent(eventType, eventData); break;
        default: OnUserDefinedRequest(control); break;
    }
    // One step under the lock: once the service thread has reported
    // STOPPED, no report may follow it.
    std::lock_guard guard(statusLock);
    if (currentState != svc::kStopped) ReportCurrentStatus();
    return result;
}

// ---- default handlers ----

void CNTService::RunService(int, char**) {}

void CNTService::OnStop() {
    if (useEventLog) eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000203), displayName);
}
void CNTService::OnPause() {
    if (useEventLog) eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000204), displayName);
}
void CNTService::OnContinue() {
    if (useEventLog) eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000205), displayName);
}
void CNTService::OnInterrogate() { ReportCurrentStatus(); }
void CNTService::OnShutdown() {
    if (useEventLog) eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000209), displayName);
}
void CNTService::OnParamChange() {}
uint32_t CNTService::OnHardwareProfileChange(uint32_t, void*) { return 0; }
uint32_t CNTService::OnPowerEvent(uint32_t, void*) { return 0; }
void CNTService::OnNetBindAdd() {}
void CNTService::OnNetBindRemove() {}
void CNTService::OnNetBindEnable() {}
void CNTService::OnNetBindDisable() {}
uint32_t CNTService::OnDeviceEvent(uint32_t, void*) { return 0; }
void CNTService::OnUserDefinedRequest(uint32_t) {}
void CNTService::ShowUsage() {}
uint32_t CNTService::MapStringId(uint32_t id) { return id; }
uint32_t CNTService::MapEventId(uint32_t id) { return id; }

// ---- service entry and dispatcher ----

void CNTService::ServiceEntry(int argc, char** argv) {
    {
        std::lock_guard guard(statusLock);
        finalStatusSent = false;
    }
    RegisterControlHandler();
    uint32_t exitCode = 0;
    uint32_t serviceExitCode = 0;
    try {
        RunService(argc, argv);
    } catch (const CNTServiceTerminateException& e) {
        exitCode = e.exitCode;
        serviceExitCode = e.serviceExitCode;
    } catch (...) {
        exitCode = ReportUnexpected();
    }
    ReportFinalStatus(exitCode, serviceExitCode);
}

void CNTService::ReportFinalStatus(uint32_t exitCode, uint32_t serviceExitCode) {
    std::lock_guard guard(statusLock);
    finalStatus = true;
    ReportStatusFull(svc::kStopped, 0, 0, 0, exitCode, serviceExitCode);
    finalStatus = false;
}

uint32_t CNTService::ReportUnexpected() {
    const CaughtException caught = DescribeCurrentException();
    // The event goes out even when the event log is off for this service:
    // without it the process would end with nothing said.
    eventSource.ReportText(platform::kEventTypeError, caught.text);
    return caught.exitCode;
}

int CNTService::AddControlSource(int fd, std::function<void()> onReadable) {
    std::lock_guard guard(controlSourceLock);
    const int id = nextControlSource++;
    controlSources[id] = {fd, std::move(onReadable)};
    if (dispatcherWakeFd >= 0) {
        const uint64_t one = 1;
        (void)!write(dispatcherWakeFd, &one, sizeof one);
    }
    return id;
}

void CNTService::RemoveControlSource(int id) {
    std::lock_guard guard(controlSourceLock);
    controlSources.erase(id);
    if (dispatcherWakeFd >= 0) {
        const uint64_t one = 1;
        (void)!write(dispatcherWakeFd, &one, sizeof one);
    }
}

bool CNTService::RunDispatcher() {
    if (platform.statusNotifier == nullptr || !platform.statusNotifier->Connect()) {
        win32::SetLastError(win32::kFailedServiceControllerConnect);
        return false;
    }
    // SIGTERM is how systemd stops a service (and how it shuts the system
    // down); SIGINT is taken the same way. Blocked before the service thread
    // starts, so no thread of the process ever takes them by default.
    const int signals = BlockedSignalFd({SIGTERM, SIGINT});
    if (signals < 0) {
        win32::SetLastError(win32::FromErrno(errno));
        return false;
    }
    Event serviceEnded(true);
    Event wake;
    {
        std::lock_guard guard(controlSourceLock);
        dispatcherWakeFd = EventFd(wake);
    }
    std::string name = serviceName.substr(0, 255);
    std::thread serviceThread;
    try {
        serviceThread = std::thread([this, &name, &serviceEnded] {
            char* argv[] = {name.data(), nullptr};
            ServiceEntry(1, argv);
            serviceEnded.Set();
        });
    } catch (...) {
        // Under a task limit: no body runs, and the manager hears why.
        RegisterControlHandler();
        ReportFinalStatus(ReportUnexpected(), 0);
        {
            std::lock_guard guard(controlSourceLock);
            dispatcherWakeFd = -1;
        }
        close(signals);
        win32::SetLastError(0);
        return true;
    }

    bool ended = false;
    while (!ended) {
        std::vector<pollfd> fds = {{signals, POLLIN, 0},
                                   {EventFd(serviceEnded), POLLIN, 0},
                                   {EventFd(wake), POLLIN, 0}};
        std::vector<int> ids;
        {
            std::lock_guard guard(controlSourceLock);
            for (const auto& [id, source] : controlSources) {
                fds.push_back({source.first, POLLIN, 0});
                ids.push_back(id);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                DispatchControl(svc::kControlStop, 0, nullptr);
        }
        if (fds[2].revents & POLLIN) wake.Reset();
        for (size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            std::lock_guard guard(controlSourceLock);
            const auto it = controlSources.find(ids[i - 3]);
            if (it == controlSources.end()) continue;
            // A closed descriptor would wake every poll from now on: it is
            // dropped. POLLERR is not a reason: a netlink socket that fell
            // behind reports it once (ENOBUFS) and then works again, and the
            // source's own reader is the one to take the error.
            if (fds[i].revents & POLLNVAL) {
                controlSources.erase(it);
                continue;
            }
            it->second.second();
        }
        ended = (fds[1].revents & POLLIN) != 0;
    }
    serviceThread.join();
    {
        std::lock_guard guard(controlSourceLock);
        dispatcherWakeFd = -1;
    }
    close(signals);
    win32::SetLastError(0);
    return true;
}

// ---- foreground ----

bool CNTService::OnConsoleControl(uint32_t type) {
    if (type == kCtrlCEvent || type == kCtrlBreakEvent || type == kCtrlCloseEvent) {
        if (CNTService* service = Current()) service->OnStop();
        return true;
    }
    return false;
}

void CNTService::RunInForeground() {
    std::vector<std::string> args = ForegroundArguments(platform.arguments);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The console-control stand-in: a thread that takes SIGINT (Ctrl+C),
    // SIGTERM and SIGHUP (the terminal went away) and hands them on.
    const int signals = BlockedSignalFd({SIGINT, SIGTERM, SIGHUP});
    Event bodyEnded(true);
    std::thread consoleThread;
    uint32_t startFailure = 0;
    if (signals >= 0) try {
        consoleThread = std::thread([signals, &bodyEnded] {
            for (;;) {
                pollfd fds[2] = {{signals, POLLIN, 0}, {EventFd(bodyEnded), POLLIN, 0}};
                if (poll(fds, 2, -1) < 0) continue;
                if (fds[1].revents & POLLIN) return;
                signalfd_siginfo info;
                while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    const uint32_t type = info.ssi_signo == SIGINT    ? kCtrlCEvent
                                          : info.ssi_signo == SIGTERM ? kCtrlBreakEvent
                                                                      : kCtrlCloseEvent;
                    if (CNTService* service = Current()) service->OnConsoleControl(type);
                }
            }
        });
    } catch (...) {
        startFailure = ReportUnexpected();
    }
    if (startFailure != 0) {
        close(signals);
        TerminateService(startFailure, 0);
    }

    bool caught = false;
    CNTServiceTerminateException codes{0, 0};
    try {
        RunService(static_cast<int>(args.size()), argv.data());
    } catch (const CNTServiceTerminateException& e) {
        caught = true;
        codes = e;
    } catch (...) {
        caught = true;
        codes = {ReportUnexpected(), 0};
    }
    bodyEnded.Set();
    if (consoleThread.joinable()) consoleThread.join();
    if (signals >= 0) close(signals);
    if (caught) TerminateService(codes.exitCode, codes.serviceExitCode);
}

// ---- texts ----

std::string CNTService::FormatErrorText(uint32_t stringId, uint32_t errorCode, bool forEventLog) {
    const std::string code = std::to_string(static_cast<int32_t>(errorCode));
    const std::string systemText = resources::PlatformErrorText(errorCode, platform.language);
    const std::string pair =
        resources::InsertStrings(LoadString(MapStringId(15)), {code, systemText});
    switch (forEventLog ? eventErrorFormat : userErrorFormat) {
        case 0: return code;
        case 1: return pair;
        case 2: return systemText;
        case 3: return forEventLog ? "" : resources::InsertStrings(LoadString(stringId), {code});
        case 4: return forEventLog ? "" : resources::InsertStrings(LoadString(stringId), {pair});
        case 5:
            return forEventLog ? "" : resources::InsertStrings(LoadString(stringId), {systemText});
        default: return "";
    }
}

std::vector<char> CNTService::BuildDependencyList() {
    std::vector<char> block;
    for (const std::string& d : dependencies) {
        block.insert(block.end(), d.begin(), d.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// ---- command line ----

void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info) {
    for (size_t i = 1; i < platform.arguments.size(); ++i) {
        std::string& argument = platform.arguments[i];
        if (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) {
            std::string rest = argument.substr(1);
            info.ParseArgument(rest, true);
            WipeString(rest);
        } else {
            info.ParseArgument(argument, false);
        }
        // A password (or account) given here is not kept in the argument
        // list once it has been copied.
        if (argument.size() > 3 && (strncasecmp(argument.c_str() + 1, "P:", 2) == 0 ||
                                    strncasecmp(argument.c_str() + 1, "U:", 2) == 0)) {
            WipeString(argument);
        }
    }
}

void CNTService::ShowMessage(const CNTServiceCommandLineInfo& info, const std::string& message) {
    if (info.silent) return;
    std::FILE* stream = consoleMessages ? platform.out : platform.err;
    std::fprintf(stream, "%s\n", message.c_str());
    std::fflush(stream);
}

void CNTService::PrepareInstall(CNTServiceCommandLineInfo& info) {
    serviceCommandLine = platform.executablePath;
    if (serviceCommandLine.find(' ') != std::string::npos)
        serviceCommandLine = "\"" + serviceCommandLine + "\"";
    if (allowServiceNameOption && !info.serviceName.empty())
        serviceCommandLine += " \"/SN:" + info.serviceName + "\"";
    if (allowDisplayNameOption && !info.displayName.empty())
        serviceCommandLine += " \"/SDN:" + info.displayName + "\"";
    if (allowDescriptionOption && !info.description.empty())
        serviceCommandLine += " \"/SD:" + info.description + "\"";
    if (allowCommandLineSuffix && !info.commandLineSuffix.empty())
        serviceCommandLine += " " + info.commandLineSuffix;
    if (!info.userName.empty()) {
        accountName = info.userName;
        WipeString(info.userName);
    }
    if (!info.password.empty()) {
        password = info.password;
        WipeString(info.password);
    }
    if (info.autoStart) startType = svc::kAutoStart;
}

uint32_t CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
    if (allowServiceNameOption && !info.serviceName.empty()) serviceName = info.serviceName;
    if (allowDisplayNameOption && !info.displayName.empty()) {
        displayName = info.displayName;
        eventSource.SetSourceName(displayName);
    }
    if (allowDescriptionOption && !info.description.empty()) description = info.description;

    uint32_t error = 0;
    std::string message;
    switch (info.action) {
        case CNTServiceCommandLineInfo::kNone:
            if (!RunDispatcher()) error = win32::GetLastError();
            break;
        case CNTServiceCommandLineInfo::kStart:
        case CNTServiceCommandLineInfo::kPause:
        case CNTServiceCommandLineInfo::kContinue:
        case CNTServiceCommandLineInfo::kStop: {
            static const uint32_t kStringIds[] = {10, 13, 12, 11};
            const uint32_t a = static_cast<uint32_t>(info.action - 1);
            if (!SetServiceToStatus(a, error, static_cast<uint32_t>(info.timeout), 250))
                ShowMessage(info, FormatErrorText(MapStringId(kStringIds[a]), error, false));
            break;
        }
        case CNTServiceCommandLineInfo::kInstall:
            PrepareInstall(info);
            if (!Install(message, error)) ShowMessage(info, message);
            break;
        case CNTServiceCommandLineInfo::kUninstall:
            if (!Uninstall(message, error, static_cast<uint32_t>(info.timeout)))
                ShowMessage(info, message);
            break;
        case CNTServiceCommandLineInfo::kForeground:
            try {
                RunInForeground();
            } catch (const CNTServiceTerminateException& e) {
                error = e.exitCode;
            }
            break;
        case CNTServiceCommandLineInfo::kHelp:
            ShowUsage();
            break;
        default:
            break;
    }
    // Whatever the action, no copy of the credentials outlives it.
    info.WipeCredentials();
    return error;
}

// ---- install, uninstall, state changes ----

void CNTService::ReportError(uint32_t eventId, uint32_t stringId, uint32_t error) {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeError, MapEventId(eventId),
                           FormatErrorText(MapStringId(stringId), error, true));
}

bool CNTService::Install(std::string& message, uint32_t& error) {
    message.clear();
    error = 0;
    CNTServiceDatabase database(*platform.serviceManager, *platform.clock, platform.serviceKeys);
    const auto wipeCredentials = [this] {
        WipeString(accountName);
        WipeString(password);
    };
    if (!database.Open(nullptr, svc::kManagerCreateService | svc::kManagerLock)) {
        error = win32::GetLastError();
        message = FormatErrorText(MapStringId(1), error, false);
        wipeCredentials();
        return false;
    }
    if (!database.Lock()) {
        error = win32::GetLastError();
        message = FormatErrorText(MapStringId(2), error, false);
        wipeCredentials();
        return false;
    }
    const std::vector<char> dependencyBlock = BuildDependencyList();
    CNTServiceHandle service;
    const bool created = service.Create(
        database, serviceName, displayName, svc::kServiceChangeConfig, serviceType, startType,
        errorControl, serviceCommandLine, loadOrderGroup.empty() ? nullptr : loadOrderGroup.c_str(),
        nullptr, dependencyBlock.data(), accountName.empty() ? nullptr : accountName.c_str(),
        password.empty() ? nullptr : password.c_str());
    if (!created) error = win32::GetLastError();
    wipeCredentials();
    if (!created) {
        message = FormatErrorText(MapStringId(3), error, false);
        return false;
    }
    if (useEventLog) {
        if (messageFile.empty()) {
            messageFile = platform.executablePath;
            const size_t slash = messageFile.rfind('/');
            const size_t dot = messageFile.rfind('.');
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                messageFile.erase(dot);
            messageFile += ".DLL";
        }
        if (!InstallEventSource(platform.eventSourceSetup, eventSource.GetLogName(),
                                eventSource.GetSourceName(), messageFile, 7)) {
            error = win32::GetLastError();
            if (error == 0) error = win32::kGenFailure;
            message = FormatErrorText(MapStringId(4), error, false);
            return false;
        }
    }
    if (!description.empty()) service.ChangeDescription(description);
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000201), displayName);
    return true;
}

bool CNTService::Uninstall(std::string& message, uint32_t& error, uint32_t timeout) {
    message.clear();
    error = 0;
    CNTServiceDatabase database(*platform.serviceManager, *platform.clock, platform.serviceKeys);
    if (!database.Open(nullptr, svc::kManagerConnect)) {
        error = win32::GetLastError();
        message = FormatErrorText(MapStringId(5), error, false);
        ReportError(0xC0000206, 5, error);
        return false;
    }
    CNTServiceHandle service;
    if (!database.OpenService(serviceName, svc::kDelete | svc::kServiceStop | svc::kServiceQueryStatus,
                              service)) {
        error = win32::GetLastError();
        message = FormatErrorText(MapStringId(6), error, false);
        ReportError(0xC0000207, 6, error);
        return false;
    }
    svc::ServiceStatus status;
    if (service.QueryStatus(status) && status.currentState != svc::kStopped) {
        if (!service.Stop()) error = win32::GetLastError();
        if (!service.WaitForState(timeout, svc::kStopped, 250)) {
            error = win32::GetLastError();
            message = FormatErrorText(MapStringId(7), error, false);
            return false;
        }
    }
    if (!service.Delete()) {
        error = win32::GetLastError();
        message = FormatErrorText(MapStringId(8), error, false);
        ReportError(0xC0000208, 8, error);
        return false;
    }
    if (useEventLog &&
        !RemoveEventSource(platform.eventSourceSetup, eventSource.GetLogName(),
                           eventSource.GetSourceName())) {
        error = win32::GetLastError();
        message = FormatErrorText(MapStringId(9), error, false);
        return false;
    }
    return true;
}

bool CNTService::SetServiceToStatus(uint32_t action, uint32_t& error, uint32_t timeout,
                                    uint32_t pollInterval) {
    struct Step {
        uint32_t target;
        uint32_t right;
        uint32_t failEvent;
        uint32_t failString;
    };
    static const Step kSteps[] = {
        {svc::kRunning, svc::kServiceStart, 0xC000020A, 19},
        {svc::kPaused, svc::kServicePauseContinue, 0xC000020D, 21},
        {svc::kRunning, svc::kServicePauseContinue, 0xC000020C, 20},
        {svc::kStopped, svc::kServiceStop, 0xC000020B, 22},
    };
    error = 0;
    if (action > 3) {
        error = win32::kInvalidParameter;
        return false;
    }
    const Step& step = kSteps[action];
    CNTServiceDatabase database(*platform.serviceManager, *platform.clock, platform.serviceKeys);
    if (!database.Open(nullptr, svc::kManagerConnect)) {
        error = win32::GetLastError();
        ReportError(0xC0000206, 17, error);
        return false;
    }
    CNTServiceHandle service;
    if (!database.OpenService(serviceName, step.right | svc::kServiceQueryStatus, service)) {
        error = win32::GetLastError();
        ReportError(0xC0000207, 18, error);
        return false;
    }
    svc::ServiceStatus status;
    if (!service.QueryStatus(status)) {
        error = win32::GetLastError();
        ReportError(0xC000020F, 24, error);
        return false;
    }
    if (status.currentState != step.target) {
        bool asked = false;
        switch (action) {
            case 0: asked = service.Start(0, nullptr); break;
            case 1: asked = service.Pause(); break;
            case 2: asked = service.Continue(); break;
            default: asked = service.Stop(); break;
        }
        if (!asked) {
            error = win32::GetLastError();
            if (useEventLog) {
                if (action == 3)
                    eventSource.Report(platform::kEventTypeError, MapEventId(step.failEvent),
                                       std::to_string(error));
                else
                    ReportError(step.failEvent, step.failString, error);
            }
            return false;
        }
    }
    if (!service.WaitForState(timeout, step.target, pollInterval)) {
        error = win32::GetLastError();
        if (useEventLog)
            eventSource.Report(platform::kEventTypeError, MapEventId(0xC000020E),
                               std::to_string(step.target),
                               FormatErrorText(MapStringId(23), error, true));
        return false;
    }
    return true;
}

bool CNTService::FindInstances(std::vector<std::string>& names, uint32_t& error) {
    names.clear();
    error = 0;
    CNTServiceDatabase database(*platform.serviceManager, *platform.clock, platform.serviceKeys);
    if (!database.Open(nullptr, svc::kManagerConnect | svc::kManagerEnumerateService)) {
        error = win32::GetLastError();
        return false;
    }
    std::string self = platform.executablePath;
    for (char& c : self) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const bool ok = database.EnumServices(svc::kWin32OwnProcess, 3, [&](const ServiceEnumEntry& e) {
        CNTServiceHandle service;
        ServiceConfig config;
        if (database.OpenService(e.serviceName, svc::kServiceQueryConfig, service) &&
            service.QueryConfig(config)) {
            std::string commandLine = config.binaryPathName;
            for (char& c : commandLine) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            if (commandLine.find(self) != std::string::npos) names.push_back(e.serviceName);
        }
        return true;
    });
    if (!ok) error = win32::GetLastError();
    return ok;
}
