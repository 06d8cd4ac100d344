#pragma once

#include <cstdint>
#include <string>

#include "platform/mutex.h"
#include "platform/service_dispatch.h"
#include "platform/status_notifier.h"
#include "service/service_types.h"

// The service's status as the manager hears it. The dispatcher's thread (a
// control's report) and the service's thread (the body's states, its last
// STOPPED) both report; the reporter keeps the fields, the record built
// from them and the order in which records reach the manager in agreement.
//
// The reports go to the system's dispatcher where there is one (Windows),
// else to the status notifier (systemd's notify socket). Either may be
// missing: the state still moves, and the reports say false.
class ServiceStatusReporter {
public:
    ServiceStatusReporter(platform::ServiceDispatch* dispatch, StatusNotifier* notifier,
                          uint32_t controlsAccepted);
    ServiceStatusReporter(const ServiceStatusReporter&) = delete;
    ServiceStatusReporter& operator=(const ServiceStatusReporter&) = delete;

    // Whether reports reach the manager from now on (the notify socket can
    // be reached, or the system's dispatcher has a handler registered).
    bool Connect() EXCLUDES(lock);
    bool Connected() const EXCLUDES(lock);

    // Stores and sends one report. svc::kNoChange leaves check point, wait
    // hint and accepted controls as they were; the exit codes count only in
    // STOPPED. False when it did not go out (not connected, a send that
    // failed, or the final STOPPED has gone out).
    bool Report(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t controlsAccepted,
                uint32_t exitCode = 0, uint32_t serviceExitCode = 0) EXCLUDES(lock);
    // The state as it stands, again (an interrogation).
    bool ReportCurrent() EXCLUDES(lock);
    // After a control: the state again, unless the service has stopped.
    void ReportAfterControl() EXCLUDES(lock);

    // A run's reports begin: a final STOPPED of an earlier run no longer
    // silences them.
    void BeginRun() EXCLUDES(lock);
    // The last report of a run: STOPPED with the codes, after which no
    // report goes out.
    void ReportFinal(uint32_t exitCode, uint32_t serviceExitCode) EXCLUDES(lock);

    // The controls accepted outside the pending states.
    void SetControlsAccepted(uint32_t accepted) EXCLUDES(lock);
    // The state most recently reported, or that would have been.
    uint32_t CurrentState() const EXCLUDES(lock);
    // The record most recently sent, or that would have been.
    svc::ServiceStatus LastStatus() const EXCLUDES(lock);
    // The exit codes of the last STOPPED report.
    uint32_t LastExitCode() const EXCLUDES(lock);
    uint32_t LastServiceExitCode() const EXCLUDES(lock);

private:
    // Stores a report in the fields and builds its record; false when it
    // must not go out (not connected, or the final STOPPED went out).
    bool Update(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t controlsAccepted,
                uint32_t exitCode, uint32_t serviceExitCode, bool final,
                svc::ServiceStatus& status) REQUIRES(lock);
    // To whichever of the two channels there is.
    platform::Status Send(const svc::ServiceStatus& status) REQUIRES(lock);
    bool ReportCurrentLocked() REQUIRES(lock);

    platform::ServiceDispatch* const dispatch;
    StatusNotifier* const notifier;

    // Not re-entrant: the steps that must report under it (the current
    // state, the last STOPPED, a control's report) use the locked helpers
    // above instead of taking it again. Records are sent under it too, so
    // that a record built before the last STOPPED cannot reach the manager
    // after it.
    mutable Mutex lock;
    bool connected GUARDED_BY(lock) = false;
    uint32_t controlsAccepted GUARDED_BY(lock);
    uint32_t checkPoint GUARDED_BY(lock) = 0;
    uint32_t waitHint GUARDED_BY(lock) = 0;
    uint32_t currentState GUARDED_BY(lock) = svc::kStopped;
    svc::ServiceStatus lastStatus GUARDED_BY(lock);
    uint32_t stoppedExitCode GUARDED_BY(lock) = 0;
    uint32_t stoppedServiceExitCode GUARDED_BY(lock) = 0;
    // Once the body's last STOPPED has gone out, no report follows it.
    bool finalStatusSent GUARDED_BY(lock) = false;
};

// sd_notify assignments for a status record: START_PENDING and STOP_PENDING
// extend the manager's time-out by the wait hint, RUNNING is READY=1,
// STOP_PENDING also STOPPING=1, and every state carries a STATUS= line.
std::string StatusAssignments(const svc::ServiceStatus& status);
