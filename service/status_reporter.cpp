/*
 * Keeps one service status and passes it to the system's dispatcher or, without one, as text to
 * the notify socket. The reporting methods take the lock, let Update merge the new values into the
 * stored fields and build a record, and call Send if Update returns true. Update stores its values
 * even while disconnected, so the getters stay current. ReportFinal closes the gate that Update
 * checks first, and BeginRun must open it again before another run can report.
 */
#include "service/status_reporter.h"

#include "platform/win32_error.h"

namespace {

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
    // The hint is in milliseconds and the assignment in microseconds: starting with a hint of 3000
    // gives STATUS=Starting and EXTEND_TIMEOUT_USEC=3000000. Widening to 64 bits first matters,
    // since a hint above 4294967 would overflow 32 bits when multiplied.
    if (IsPending(status.currentState) && status.waitHint != 0)
        text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000u);
    return text;
}

ServiceStatusReporter::ServiceStatusReporter(platform::ServiceDispatch* dispatch,
                                             StatusNotifier* notifier, uint32_t accepted)
    : dispatch(dispatch), notifier(notifier), controlsAccepted(accepted) {}

bool ServiceStatusReporter::Connect() {
    MutexLock hold(lock);
    // A dispatcher takes precedence over the notifier, and Send must choose in the same order.
    // With neither, connected becomes false, which is what keeps Send from using a null notifier.
    if (dispatch != nullptr)
        connected = dispatch->Connected();
    else
        connected = notifier != nullptr && notifier->Connect().ok();
    return connected;
}

bool ServiceStatusReporter::Connected() const {
    MutexLock hold(lock);
    return connected;
}

bool ServiceStatusReporter::Report(uint32_t state, uint32_t point, uint32_t hint,
                                   uint32_t accepted, uint32_t exitCode,
                                   uint32_t serviceExitCode) {
    // Sent under the lock too: a record built before the body's last
    // STOPPED but sent after it would tell the manager the service was
    // stopping again.
    MutexLock hold(lock);
    svc::ServiceStatus status;
    if (!Update(state, point, hint, accepted, exitCode, serviceExitCode, false, status))
        return false;
    return Send(status).ok();
}

bool ServiceStatusReporter::ReportCurrent() {
    MutexLock hold(lock);
    return ReportCurrentLocked();
}

bool ServiceStatusReporter::ReportCurrentLocked() {
    // The state is read and reported in one step, so a STOPPED report from
    // the service thread cannot slip in between.
    svc::ServiceStatus status;
    if (!Update(currentState, svc::kNoChange, svc::kNoChange, svc::kNoChange, 0, 0, false,
                status))
        return false;
    return Send(status).ok();
}

void ServiceStatusReporter::ReportAfterControl() {
    // One step under the lock: once the service thread has reported
    // STOPPED, no report may follow it.
    MutexLock hold(lock);
    // This test covers a STOPPED sent through Report, which does not close the gate as ReportFinal
    // does.
    if (currentState != svc::kStopped) ReportCurrentLocked();
}

void ServiceStatusReporter::BeginRun() {
    MutexLock hold(lock);
    finalStatusSent = false;
}

void ServiceStatusReporter::ReportFinal(uint32_t exitCode, uint32_t serviceExitCode) {
    MutexLock hold(lock);
    svc::ServiceStatus status;
    // Nobody is left to hear of a failed last report.
    if (Update(svc::kStopped, 0, 0, 0, exitCode, serviceExitCode, true, status)) (void)Send(status);
}

bool ServiceStatusReporter::Update(uint32_t state, uint32_t point, uint32_t hint,
                                   uint32_t accepted, uint32_t exitCode,
                                   uint32_t serviceExitCode, bool final,
                                   svc::ServiceStatus& status) {
    // The final STOPPED ends the reports: a stop read from the signals after
    // it must not make the manager see the service stopping again.
    if (finalStatusSent) return false;
    // Set after the test above so that the final record itself passes, and before the outcome of
    // the send is known: a second ReportFinal in the same run does nothing even if the first did
    // not get out.
    if (final && state == svc::kStopped) finalStatusSent = true;
    currentState = state;
    if (state != svc::kStopped) exitCode = serviceExitCode = 0;
    // Settled states have no progress to show, so zeros replace even kNoChange: after a start with
    // check point 3 and hint 2000, RUNNING reports 0 and 0.
    if (state == svc::kStopped || state == svc::kRunning || state == svc::kPaused) point = hint = 0;
    if (point != svc::kNoChange) checkPoint = point;
    if (hint != svc::kNoChange) waitHint = hint;
    if (accepted != svc::kNoChange) controlsAccepted = accepted;
    status.serviceType = svc::kWin32OwnProcess;
    status.currentState = state;
    // Masked in the record only: the stored set survives a pending state and shows again in the
    // next RUNNING. ReportFinal stores 0, so a later run has to supply its controls again.
    status.controlsAccepted = IsPending(state) ? 0 : controlsAccepted;
    status.win32ExitCode = exitCode;
    status.serviceSpecificExitCode = serviceExitCode;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    lastStatus = status;
    // Kept apart from lastStatus, whose codes go back to zero with the next run's first state
    // other than STOPPED.
    if (state == svc::kStopped) {
        stoppedExitCode = exitCode;
        stoppedServiceExitCode = serviceExitCode;
    }
    return connected;
}

platform::Status ServiceStatusReporter::Send(const svc::ServiceStatus& status) {
    // Call this only after Update has returned true; notifier is not tested for null here.
    if (dispatch != nullptr) return dispatch->SetStatus(status);
    return notifier->Notify(StatusAssignments(status));
}

void ServiceStatusReporter::SetControlsAccepted(uint32_t accepted) {
    MutexLock hold(lock);
    controlsAccepted = accepted;
}

uint32_t ServiceStatusReporter::CurrentState() const {
    MutexLock hold(lock);
    return currentState;
}

svc::ServiceStatus ServiceStatusReporter::LastStatus() const {
    MutexLock hold(lock);
    return lastStatus;
}

uint32_t ServiceStatusReporter::LastExitCode() const {
    MutexLock hold(lock);
    return stoppedExitCode;
}

uint32_t ServiceStatusReporter::LastServiceExitCode() const {
    MutexLock hold(lock);
    return stoppedServiceExitCode;
}
