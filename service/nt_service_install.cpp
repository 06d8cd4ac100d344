// Installing, removing and controlling the service through the service
// manager: the shell commands other than the foreground run.

#include "platform/last_error.h"
#include "platform/win32_error.h"
#include "platform/wipe.h"
#include "service/nt_service.h"

void CNTService::ReportError(uint32_t eventId, uint32_t stringId, uint32_t error) {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeError, MapEventId(eventId),
                           FormatErrorText(MapStringId(stringId), error, true));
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
        platform::WipeString(info.userName);
    }
    if (!info.password.empty()) {
        password = info.password;
        platform::WipeString(info.password);
    }
    if (info.autoStart) startType = svc::kAutoStart;
}

bool CNTService::Install(std::string& message, uint32_t& error) {
    message.clear();
    error = 0;
    CNTServiceDatabase database(platform.serviceManager, platform.serviceControl, *platform.clock,
                                platform.serviceKeys);
    const auto wipeCredentials = [this] {
        platform::WipeString(accountName);
        platform::WipeString(password);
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
        const platform::Status installed =
            InstallEventSource(platform.eventSourceSetup, eventSource.GetLogName(),
                               eventSource.GetSourceName(), messageFile, 7);
        if (!installed.ok()) {
            error = installed.ReportedCode();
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
    CNTServiceDatabase database(platform.serviceManager, platform.serviceControl, *platform.clock,
                                platform.serviceKeys);
    if (!database.Open(nullptr, svc::kManagerConnect)) {
        error = win32::GetLastError();
        message = FormatErrorText(MapStringId(5), error, false);
        ReportError(0xC0000206, 5, error);
        return false;
    }
    CNTServiceHandle service;
    if (!database.OpenService(
            serviceName, svc::kDelete | svc::kServiceStop | svc::kServiceQueryStatus, service)) {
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
    const platform::Status removed =
        useEventLog ? RemoveEventSource(platform.eventSourceSetup, eventSource.GetLogName(),
                                        eventSource.GetSourceName())
                    : platform::Status::Ok();
    if (!removed.ok()) {
        error = removed.ReportedCode();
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
    CNTServiceDatabase database(platform.serviceManager, platform.serviceControl, *platform.clock,
                                platform.serviceKeys);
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
