/*
 * Runs the service body under the manager: through the system's dispatcher if there is one,
 * otherwise on a thread started here beside a control loop. Either way the body enters at
 * CNTService::ServiceEntry and controls go to CNTService::DispatchControl. The second way depends
 * on its order: connect, take the stop requests, start the thread, run the loop, join, close.
 */
#include "service/manager_run.h"

#include <thread>
#include <vector>

#include "service/nt_service.h"

ManagerRun::ManagerRun(CNTService& service, platform::ControlLoop& loop,
                       platform::ServiceDispatch* dispatch, StatusNotifier* notifier)
    : service(service), loop(loop), dispatch(dispatch), notifier(notifier) {}

bool ManagerRun::StartedByManager(const platform::ServiceDispatch* dispatch,
                                  StatusNotifier* notifier) {
    if (dispatch != nullptr) return dispatch->StartedByManager();
    return notifier != nullptr && notifier->Connect().ok();
}

platform::Status ManagerRun::Run(const std::string& serviceName) {
    if (dispatch != nullptr) return RunOnSystemDispatcher(serviceName);
    return RunOnNotifySocket(serviceName);
}

platform::Status ManagerRun::RunOnNotifySocket(const std::string& serviceName) {
    if (notifier == nullptr) return NotStartedByManager();
    if (platform::Status connected = notifier->Connect(); !connected) return connected;
    // A terminate request is how systemd stops a service (and how it shuts
    // the system down); an interrupt is taken the same way. Taken before the
    // service thread starts, so no thread of the process ever takes them by
    // default.
    const platform::Status taken =
        loop.Open({platform::StopRequest::Terminate, platform::StopRequest::Interrupt});
    if (!taken) return taken;
    // The thread uses this copy by reference and needs its writable buffer for argv, so it must
    // live until the join. Names over 255 bytes are cut.
    std::string name = serviceName.substr(0, 255);
    std::thread serviceThread;
    try {
        serviceThread = std::thread([this, &name] {
            char* argv[] = {name.data(), nullptr};
            service.ServiceEntry(1, argv);
            // Lets loop.Run below return once the body is done, so that the join is reached.
            loop.End();
        });
    } catch (...) {
        // Under a task limit: no body runs, and the manager hears why.
        service.Reporter().Connect();
        service.Reporter().ReportFinal(service.ReportUnexpected().ReportedCode(), 0);
        loop.Close();
        // Ok although no body ran: the failure has already gone out as the final report.
        return platform::Status::Ok();
    }
    loop.Run(
        [this](platform::StopRequest) { service.DispatchControl(svc::kControlStop, 0, nullptr); });
    serviceThread.join();
    loop.Close();
    return platform::Status::Ok();
}

platform::Status ManagerRun::RunOnSystemDispatcher(const std::string& serviceName) {
    const auto body = [this, &serviceName](const std::vector<std::string>& args) {
        std::vector<std::string> copies = args;
        if (copies.empty()) copies.push_back(serviceName);
        std::vector<char*> argv;
        // Pointers are taken after copies has stopped growing, since another push_back could move
        // the strings. With empty args, argc is 1 and argv is {serviceName, null}.
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        service.ServiceEntry(static_cast<int>(copies.size()), argv.data());
    };
    const auto handler = [this](const platform::ServiceControlRequest& request) -> uint32_t {
        if (request.control != svc::kControlDeviceEvent)
            return service.DispatchControl(request.control, request.eventType, nullptr);
        if (!request.deviceInterface) return 0;
        svc::DeviceInterfaceBroadcast broadcast;
        broadcast.name = request.devicePath;
        // broadcast lives on this stack frame: a handler that needs the path after it returns must
        // copy it.
        return service.DispatchControl(request.control, request.eventType, &broadcast);
    };
    return dispatch->Run(serviceName, body, handler);
}
