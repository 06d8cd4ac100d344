// The service under the manager: status reports, the control dispatcher
// and the routing of controls to their handlers, the service entry.
#include <thread>

#include "platform/control_loop.h"
#include "platform/last_error.h"
#include "platform/win32_error.h"
#include "service/nt_service.h"

namespace {

// These are the states on the way to another one. While in one of them the service is reported as
// accepting no controls, and only then is a wait hint passed on as a longer timeout.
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

}  // namespace

// Turns a status into newline-separated assignments for the notifier. Only running and
// stop-pending have a keyword of their own; the other states show in the STATUS text alone.
// Stop-pending with a hint of 3000 gives STOPPING=1, STATUS=Stopping and
// EXTEND_TIMEOUT_USEC=3000000.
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
        // The service's own code has a meaning only when the Win32 code points to it, so otherwise
        // it stays out of the text.
        if (status.win32ExitCode == win32::kServiceSpecificError)
            text += " (service code " + std::to_string(status.serviceSpecificExitCode) + ")";
    }
    // The hint is in milliseconds and the assignment in microseconds. The product is taken in 64
    // bits because a hint above 4294967 would overflow 32.
    if (IsPending(status.currentState) && status.waitHint != 0)
        text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000u);
    return text;
}

bool CNTService::ReportStatus(uint32_t state, uint32_t point, uint32_t hint, uint32_t accepted) {
    return ReportStatusFull(state, point, hint, accepted, 0, 0);
}

bool CNTService::ReportCurrentStatus() {
    MutexLock hold(statusLock);
    return ReportCurrentStatusLocked();
}

bool CNTService::ReportCurrentStatusLocked() {
    // The state is read and reported in one step, so a STOPPED report from
    // the service thread cannot slip in between.
    svc::ServiceStatus status;
    if (!UpdateStatus(currentState, svc::kNoChange, svc::kNoChange, svc::kNoChange, 0, 0, false,
                      status))
        return false;
    return SendStatus(status);
}

bool CNTService::ReportStatusFull(uint32_t state, uint32_t point, uint32_t hint, uint32_t accepted,
                                  uint32_t exitCode, uint32_t serviceExitCode) {
    // Sent under the lock too: a record built before the body's last
    // STOPPED but sent after it would tell the manager the service was
    // stopping again.
    MutexLock hold(statusLock);
    svc::ServiceStatus status;
    if (!UpdateStatus(state, point, hint, accepted, exitCode, serviceExitCode, false, status))
        return false;
    return SendStatus(status);
}

// Records a new state and fills status with what is to be sent; the caller must hold statusLock.
// The state is kept even with no manager connected, and the return value tells the caller whether
// to send the record. It is false without a connection, and also, with nothing recorded, once the
// final STOPPED has passed through here.
bool CNTService::UpdateStatus(uint32_t state, uint32_t point, uint32_t hint, uint32_t accepted,
                              uint32_t exitCode, uint32_t serviceExitCode, bool final,
                              svc::ServiceStatus& status) {
    // The final STOPPED ends the reports: a stop read from the signals after
    // it must not make the manager see the service stopping again.
    if (finalStatusSent) return false;
    // Only ReportFinalStatus passes final as true. A STOPPED that the body reports itself does not
    // close the reports, so the one with the exit codes of the whole run can still follow it.
    if (final && state == svc::kStopped) finalStatusSent = true;
    currentState = state;
    if (state != svc::kStopped) exitCode = serviceExitCode = 0;
    // A settled state has no progress to show, so both values are forced to 0 even where the
    // caller passed kNoChange. Otherwise the checkpoint and hint of the last pending state would
    // be sent again.
    if (state == svc::kStopped || state == svc::kRunning || state == svc::kPaused) point = hint = 0;
    if (point != svc::kNoChange) checkPoint = point;
    if (hint != svc::kNoChange) waitHint = hint;
    if (accepted != svc::kNoChange) controlsAccepted = accepted;
    status.serviceType = svc::kWin32OwnProcess;
    status.currentState = state;
    // The mask is stored during a pending state but sent as 0. Controls given with a start-pending
    // report therefore first reach the manager with the running report, provided that one passes
    // kNoChange or the same mask.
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
    return connectedToManager;
}

bool CNTService::SendStatus(const svc::ServiceStatus& status) {
    if (platform.serviceDispatch != nullptr) {
        return platform.serviceDispatch->SetStatus(status) == 0;
    }
    // This relies on UpdateStatus having returned true just before: RegisterControlHandler leaves
    // connectedToManager false when there is neither a dispatch nor a notifier.
    return platform.statusNotifier->Notify(StatusAssignments(status));
}

svc::ServiceStatus CNTService::LastStatus() {
    MutexLock hold(statusLock);
    return lastStatus;
}

bool CNTService::ConnectedToManager() {
    MutexLock hold(statusLock);
    return connectedToManager;
}

uint32_t CNTService::LastExitCode() const {
    MutexLock hold(statusLock);
    return stoppedExitCode;
}

uint32_t CNTService::LastServiceExitCode() const {
    MutexLock hold(statusLock);
    return stoppedServiceExitCode;
}

uint32_t CNTService::CurrentState() const {
    MutexLock hold(statusLock);
    return currentState;
}

// Changes only the stored mask. The manager learns of it with the next report sent for a state
// that is not pending.
void CNTService::SetControlsAccepted(uint32_t accepted) {
    MutexLock hold(statusLock);
    controlsAccepted = accepted;
}

// Has to run before the body reports anything. Until connectedToManager is set here, UpdateStatus
// records the states but tells its callers not to send them.
bool CNTService::RegisterControlHandler() {
    MutexLock hold(statusLock);
    if (platform.serviceDispatch != nullptr)
        connectedToManager = platform.serviceDispatch->Connected();
    else
        connectedToManager = platform.statusNotifier != nullptr && platform.statusNotifier->Connect();
    return connectedToManager;
}

// Runs the handler for the control, then repeats the current state to the manager. The handlers
// run before statusLock is taken, because they may report a status themselves, as OnInterrogate
// does, and those reports take the same lock. Only the device, hardware profile and power handlers
// supply the result; it is 0 for the rest.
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
    MutexLock hold(statusLock);
    if (currentState != svc::kStopped) ReportCurrentStatusLocked();
    return result;
}

// The default body returns at once, so ServiceEntry goes straight on to a final STOPPED with exit
// code 0.
void CNTService::RunService(int, char**) {}

void CNTService::OnStop() {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000203), displayName);
}

void CNTService::OnPause() {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000204), displayName);
}

void CNTService::OnContinue() {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000205), displayName);
}

void CNTService::OnInterrogate() { ReportCurrentStatus(); }

void CNTService::OnShutdown() {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000209), displayName);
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

// Runs the service once: connect, body, final STOPPED. Exceptions from the body are turned into
// exit codes here, so the last status is reported whether the body returns or throws.
void CNTService::ServiceEntry(int argc, char** argv) {
    {
        MutexLock hold(statusLock);
        // Lets the same object run again. If the flag stayed set from an earlier run, UpdateStatus
        // would refuse each report of the new one.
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
    MutexLock hold(statusLock);
    svc::ServiceStatus status;
    if (UpdateStatus(svc::kStopped, 0, 0, 0, exitCode, serviceExitCode, true, status))
        SendStatus(status);
}

int CNTService::AddControlSource(platform::Waitable source, std::function<void()> onReady) {
    return controlLoop->AddSource(source, std::move(onReady));
}

void CNTService::RemoveControlSource(int id) { controlLoop->RemoveSource(id); }

bool CNTService::RunDispatcher() {
    if (platform.serviceDispatch != nullptr) return RunSystemDispatcher(*platform.serviceDispatch);
    if (platform.statusNotifier == nullptr || !platform.statusNotifier->Connect()) {
        win32::SetLastError(win32::kFailedServiceControllerConnect);
        return false;
    }
    // A terminate request is how systemd stops a service (and how it shuts
    // the system down); an interrupt is taken the same way. Taken before the
    // service thread starts, so no thread of the process ever takes them by
    // default.
    uint32_t error = 0;
    if (!controlLoop->Open({platform::StopRequest::Terminate, platform::StopRequest::Interrupt},
                           error)) {
        win32::SetLastError(error);
        return false;
    }
    // The service thread uses this string by reference and argv[0] points into it, so it has to
    // live until the join below. Names longer than 255 characters are cut.
    std::string name = serviceName.substr(0, 255);
    std::thread serviceThread;
    try {
        serviceThread = std::thread([this, &name] {
            char* argv[] = {name.data(), nullptr};
            ServiceEntry(1, argv);
            // Called after the final STOPPED, so stop requests are still taken while the body
            // winds down. It lets Run return on the starting thread, which can then join this one.
            controlLoop->End();
        });
    } catch (...) {
        // Under a task limit: no body runs, and the manager hears why.
        RegisterControlHandler();
        ReportFinalStatus(ReportUnexpected(), 0);
        controlLoop->Close();
        win32::SetLastError(0);
        return true;
    }
    controlLoop->Run(
        [this](platform::StopRequest) { DispatchControl(svc::kControlStop, 0, nullptr); });
    serviceThread.join();
    controlLoop->Close();
    // Success here means that the dispatcher ran, not that the service did well. The service's own
    // codes are kept for LastExitCode and LastServiceExitCode.
    win32::SetLastError(0);
    return true;
}

bool CNTService::StartedByServiceManager() const {
    if (platform.serviceDispatch != nullptr) return platform.serviceDispatch->StartedByManager();
    return platform.statusNotifier != nullptr && platform.statusNotifier->Connect();
}

bool CNTService::RunSystemDispatcher(platform::ServiceDispatch& dispatch) {
    const auto body = [this](const std::vector<std::string>& args) {
        // The body takes writable strings, so the arguments are copied. The default name is added
        // before any pointer is taken, since a later push_back could move the strings and leave
        // argv dangling.
        std::vector<std::string> copies = args;
        if (copies.empty()) copies.push_back(serviceName);
        std::vector<char*> argv;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ServiceEntry(static_cast<int>(copies.size()), argv.data());
    };
    const auto handler = [this](const platform::ServiceControlRequest& request) -> uint32_t {
        if (request.control != svc::kControlDeviceEvent)
            return DispatchControl(request.control, request.eventType, nullptr);
        // A device event that does not concern a device interface is answered with 0 and reaches
        // no handler.
        if (!request.deviceInterface) return 0;
        // Lives only for this call, so a handler that needs the device name later has to copy it.
        svc::DeviceInterfaceBroadcast broadcast;
        broadcast.name = request.devicePath;
        return DispatchControl(request.control, request.eventType, &broadcast);
    };
    const uint32_t error = dispatch.Run(serviceName, body, handler);
    win32::SetLastError(error);
    return error == 0;
}
