// A service for the tests of the service control manager layer:
//   win_scm_test_service.exe <service name> <report file>
// It reports START_PENDING and RUNNING (stop and shutdown accepted), waits
// for a stop and reports STOPPED, and writes what it saw to the report
// file, one "key value" line each: its start arguments, the variable
// ORVEL_SCM_TEST_ENV of its environment as the system gave it and after
// ApplyServiceEnvironment, the codes of its handler and
// device-notification registrations, the device events it got, the
// dispatcher's result, the user control 128 (others of that range are
// answered ERROR_CALL_NOT_IMPLEMENTED). With the start argument "fail:<n>" it stops at once
// with the service-specific exit code n. Started by hand, the dispatcher fails and the
// process ends with that code.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/windows/device_notification.h"
#include "platform/windows/service_dispatcher.h"
#include "platform/windows/service_registry.h"
#include "platform/windows/wide_text.h"

using platform::windows::ApplyServiceEnvironment;
using platform::windows::DecodeDeviceInterfaceEvent;
using platform::windows::DeviceInterfaceEvent;
using platform::windows::DeviceNotification;
using platform::windows::Narrow;
using platform::windows::ServiceDispatcher;

namespace {

class Report {
public:
    explicit Report(std::string path) : path(std::move(path)) {}
    void Line(const std::string& key, const std::string& value) {
        std::lock_guard<std::mutex> hold(lock);
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << key << ' ' << value << '\n';
    }

private:
    std::mutex lock;
    std::string path;
};

platform::ServiceStatusReport Status(uint32_t state, uint32_t accepted, uint32_t checkPoint = 0,
                           uint32_t waitHint = 0) {
    platform::ServiceStatusReport s;
    s.serviceType = SERVICE_WIN32_OWN_PROCESS;
    s.currentState = state;
    s.controlsAccepted = accepted;
    s.checkPoint = checkPoint;
    s.waitHint = waitHint;
    return s;
}

// A variable of the C runtime's environment in UTF-8 (the narrow getenv
// gives the ANSI code page).
std::string Variable(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value != nullptr ? Narrow(value) : "(absent)";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: win_scm_test_service <service name> <report file>\n");
        return ERROR_INVALID_PARAMETER;
    }
    Report report(argv[2]);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr) return static_cast<int>(GetLastError());
    DeviceNotification notification;
    ServiceDispatcher* self = nullptr;

    auto body = [&](const std::vector<std::string>& args) {
        // "fail:<n>" as a start argument: stop at once with the service's
        // own exit code n.
        if (args.size() > 1 && args[1].rfind("fail:", 0) == 0) {
            platform::ServiceStatusReport failed = Status(SERVICE_STOPPED, 0);
            failed.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            failed.serviceSpecificExitCode = static_cast<uint32_t>(std::stoul(args[1].substr(5)));
            self->SetStatus(failed);
            return;
        }
        self->SetStatus(Status(SERVICE_START_PENDING, 0, 1, 3000));
        std::string joined;
        for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
        report.Line("args", joined);
        report.Line("env", Variable(L"ORVEL_SCM_TEST_ENV"));
        const uint32_t applied = ApplyServiceEnvironment(args.empty() ? "" : args[0]);
        report.Line("env-applied", std::to_string(applied) + " " + Variable(L"ORVEL_SCM_TEST_ENV"));
        report.Line("registration", std::to_string(self->Registration().ReportedCode()));
        report.Line("notification",
                    std::to_string(notification.RegisterHidInterfaces(self->StatusHandle())));
        report.Line("running",
                    std::to_string(self->SetStatus(
                        Status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN))
                        .ReportedCode()));
        WaitForSingleObject(stop, INFINITE);
        notification.Reset();
        report.Line("stopped", "0");
        self->SetStatus(Status(SERVICE_STOPPED, 0));
    };
    auto handler = [&](uint32_t control, uint32_t eventType, void* eventData) -> uint32_t {
        switch (control) {
            case SERVICE_CONTROL_STOP:
            case SERVICE_CONTROL_SHUTDOWN:
                self->SetStatus(Status(SERVICE_STOP_PENDING, 0, 1, 3000));
                SetEvent(stop);
                return NO_ERROR;
            case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
            case SERVICE_CONTROL_DEVICEEVENT:
                if (auto event = DecodeDeviceInterfaceEvent(eventType, eventData)) {
                    report.Line(
                        event->kind == DeviceInterfaceEvent::Kind::Arrival ? "arrival" : "removal",
                        event->path);
                }
                return NO_ERROR;
            case 128:
                // A control of the program's own range: seen and answered.
                report.Line("control", std::to_string(control));
                return NO_ERROR;
            default: return ERROR_CALL_NOT_IMPLEMENTED;
        }
    };
    ServiceDispatcher dispatcher(argv[1], body, handler);
    self = &dispatcher;
    const uint32_t error = dispatcher.Run().ReportedCode();
    report.Line("dispatcher", std::to_string(error));
    CloseHandle(stop);
    return static_cast<int>(error);
}
