#pragma once

#include <string>

#include "platform/control_loop.h"
#include "platform/service_dispatch.h"
#include "platform/status.h"
#include "platform/status_notifier.h"

class CNTService;

// The service run under the manager. Where the system has a dispatcher of
// its own (Windows), it runs the body on its thread and hands the controls
// to the handler. Under systemd the run is built here: the body on a thread
// of its own, and on this one the control loop, which turns the manager's
// stop request into the stop control.
//
// Either way the handler only routes the control (CNTService::DispatchControl)
// and returns; the work a control asks for is done by the body it signals.
class ManagerRun {
public:
    ManagerRun(CNTService& service, platform::ControlLoop& loop,
               platform::ServiceDispatch* dispatch, StatusNotifier* notifier);

    // Blocks until the service has stopped (ok), or fails without running
    // the body: code 1063 when the manager did not start this process, or
    // the system's code when the stop requests could not be taken.
    platform::Status Run(const std::string& serviceName);
    // Whether the manager started this process, told without connecting.
    static bool StartedByManager(const platform::ServiceDispatch* dispatch,
                                 StatusNotifier* notifier);

private:
    platform::Status RunOnNotifySocket(const std::string& serviceName);
    platform::Status RunOnSystemDispatcher(const std::string& serviceName);

    CNTService& service;
    platform::ControlLoop& loop;
    platform::ServiceDispatch* const dispatch;
    StatusNotifier* const notifier;
};
