// Installing, removing and controlling the service through the service
// manager: the shell commands other than the foreground run.

#include "platform/win32_error.h"
#include "platform/wipe.h"
#include "service/nt_service.h"

using platform::Status;

namespace {

// A connection to the services of this system, or 120 where the program was
// started with none.
Status ConnectToServices(ServiceRegistry* registry, uint32_t desiredAccess,
                         std::unique_ptr<ServiceDatabase>& database) {
    if (registry == nullptr)
        return Status::Failure(platform::ErrorKind::kNotSupported, win32::kCallNotImplemented,
                               "no service manager on this system");
    return registry->Connect(desiredAccess, database);
}

}  // namespace

// Does nothing when the event log is off, so callers need not test useEventLog first.
void CNTService::ReportError(uint32_t eventId, uint32_t stringId, uint32_t error) {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeError, MapEventId(eventId),
                           FormatErrorText(MapStringId(stringId), error, true));
}

// Lays the names out in one block, each ended by a NUL and the list by one more: "a" and "bc" take
// six characters, a, NUL, b, c, NUL, NUL. With no names the block is a single NUL.
std::vector<char> CNTService::BuildDependencyList() {
    std::vector<char> block;
    for (const std::string& d : dependencies) {
        block.insert(block.end(), d.begin(), d.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// Builds the command line under which the service is registered and hands the account data to the
// service; it has to run before Install, which reads both from the members. The name and
// description switches are repeated in the command line so that the started process, on parsing
// it, takes on the same names.
void CNTService::PrepareInstall(CNTServiceCommandLineInfo& info) {
    serviceCommandLine = platform.executablePath;
    // Without the quotes a path such as /opt/my app/svc could be read as a program /opt/my with an
    // argument.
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
    // The account and password are wiped from info as soon as the members hold them, and Install
    // wipes the members in turn. An empty value leaves the member as it was.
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

// Registers the service, then its event source, then its description. message is cleared first and
// filled only when a step fails, so an empty message means there is nothing to show.
Status CNTService::Install(std::string& message) {
    message.clear();
    // Runs on each early return before the create call and right after that call, so the members
    // give up the credentials whether or not the service was created.
    const auto wipeCredentials = [this] {
        platform::WipeString(accountName);
        platform::WipeString(password);
    };
    const auto failed = [this, &message](uint32_t stringId, const Status& status) {
        message = FormatErrorText(MapStringId(stringId), status.ReportedCode(), false);
        return status;
    };
    std::unique_ptr<ServiceDatabase> database;
    if (Status s = ConnectToServices(platform.serviceRegistry,
                                     svc::kManagerCreateService | svc::kManagerLock, database);
        !s) {
        wipeCredentials();
        return failed(1, s);
    }
    if (Status s = database->Lock(); !s) {
        wipeCredentials();
        return failed(2, s);
    }
    NewService request;
    request.serviceName = serviceName;
    request.displayName = displayName;
    request.serviceType = serviceType;
    request.startType = startType;
    request.errorControl = errorControl;
    request.binaryPath = serviceCommandLine;
    request.loadOrderGroup = loadOrderGroup;
    // An empty name ends the list, as the double-NUL block always did.
    for (const std::string& d : dependencies) {
        if (d.empty()) break;
        request.dependencies.push_back(d);
    }
    request.account = accountName;
    request.password = password;
    std::unique_ptr<RegisteredService> service;
    const Status created = database->CreateService(request, svc::kServiceChangeConfig, service);
    wipeCredentials();
    if (!created) return failed(3, created);
    if (useEventLog) {
        if (messageFile.empty()) {
            messageFile = platform.executablePath;
            const size_t slash = messageFile.rfind('/');
            const size_t dot = messageFile.rfind('.');
            // Only a dot after the last slash starts an extension. /opt/svc.bin becomes
            // /opt/svc.DLL, while /opt/v1.2/svc keeps its directory and becomes /opt/v1.2/svc.DLL.
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                messageFile.erase(dot);
            messageFile += ".DLL";
        }
        const Status installed =
            InstallEventSource(platform.eventSourceSetup, eventSource.GetLogName(),
                               eventSource.GetSourceName(), messageFile, 7);
        if (!installed) return failed(4, installed);
    }
    if (!description.empty()) service->ChangeDescription(description);
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000201), displayName);
    return Status::Ok();
}

// Stops the service if it is running, deletes it and removes its event source, in that order. The
// source goes last because failures in the steps before may still be written to the event log
// through it.
Status CNTService::Uninstall(std::string& message, uint32_t timeout) {
    message.clear();
    // The step's text for the user and, where the step has one, its event.
    const auto failed = [this, &message](uint32_t stringId, uint32_t eventId,
                                         const Status& status) {
        message = FormatErrorText(MapStringId(stringId), status.ReportedCode(), false);
        if (eventId != 0) ReportError(eventId, stringId, status.ReportedCode());
        return status;
    };
    std::unique_ptr<ServiceDatabase> database;
    if (Status s = ConnectToServices(platform.serviceRegistry, svc::kManagerConnect, database);
        !s)
        return failed(5, 0xC0000206, s);
    std::unique_ptr<RegisteredService> service;
    if (Status s = database->OpenService(
            serviceName, svc::kDelete | svc::kServiceStop | svc::kServiceQueryStatus, service);
        !s)
        return failed(6, 0xC0000207, s);
    // A refused stop of a service that stops anyway is not in the way of the
    // removal, but it stays the command's outcome (its code is the exit
    // status, with nothing shown) as it always was.
    Status refusedStop;
    svc::ServiceStatus status;
    // A failed query is treated like a stopped service: the stop is skipped and the deletion is
    // tried all the same.
    if (service->QueryStatus(status) && status.currentState != svc::kStopped) {
        refusedStop = service->Stop();
        // The wait follows even a refused stop, since the service may already be on its way down.
        // Only a failed wait keeps the service from being deleted.
        if (Status s = service->WaitForState(timeout, svc::kStopped, 250); !s)
            return failed(7, 0, s);
    }
    if (Status s = service->Delete(); !s) return failed(8, 0xC0000208, s);
    if (useEventLog) {
        const Status removed = RemoveEventSource(platform.eventSourceSetup,
                                                 eventSource.GetLogName(),
                                                 eventSource.GetSourceName());
        if (!removed) return failed(9, 0, removed);
    }
    return refusedStop;
}

// Brings the service to the state that belongs to action (0 start, 1 pause, 2 continue, 3 stop)
// and waits for it to get there. Failures are written to the event log and returned; the text for
// the user is left to ProcessShellCommand.
Status CNTService::SetServiceToStatus(uint32_t action, uint32_t timeout, uint32_t pollInterval) {
    struct Step {
        uint32_t target;
        uint32_t right;
        uint32_t failEvent;
        uint32_t failString;
    };
    // The rows are indexed by action, so their order has to match the switch below and kStringIds
    // in ProcessShellCommand. Start and continue share a target state but need different access
    // rights.
    static const Step kSteps[] = {
        {svc::kRunning, svc::kServiceStart, 0xC000020A, 19},
        {svc::kPaused, svc::kServicePauseContinue, 0xC000020D, 21},
        {svc::kRunning, svc::kServicePauseContinue, 0xC000020C, 20},
        {svc::kStopped, svc::kServiceStop, 0xC000020B, 22},
    };
    if (action > 3)
        return Status::Failure(platform::ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                               "no such state change");
    const Step& step = kSteps[action];
    std::unique_ptr<ServiceDatabase> database;
    if (Status s = ConnectToServices(platform.serviceRegistry, svc::kManagerConnect, database);
        !s) {
        ReportError(0xC0000206, 17, s.ReportedCode());
        return s;
    }
    std::unique_ptr<RegisteredService> service;
    // Asks only for the right this step needs, plus the query right for the status checks, so an
    // account allowed to start but not to stop the service can still start it.
    if (Status s =
            database->OpenService(serviceName, step.right | svc::kServiceQueryStatus, service);
        !s) {
        ReportError(0xC0000207, 18, s.ReportedCode());
        return s;
    }
    svc::ServiceStatus status;
    if (Status s = service->QueryStatus(status); !s) {
        ReportError(0xC000020F, 24, s.ReportedCode());
        return s;
    }
    // A service already in the target state gets no request, so starting a running service is not
    // an error. The wait below still runs.
    if (status.currentState != step.target) {
        Status asked;
        switch (action) {
            case 0: asked = service->Start(); break;
            case 1: asked = service->Pause(); break;
            case 2: asked = service->Continue(); break;
            default: asked = service->Stop(); break;
        }
        if (!asked) {
            if (useEventLog) {
                // The stop event carries the bare error code as its text, while the other three go
                // through ReportError with a formatted message.
                if (action == 3)
                    eventSource.Report(platform::kEventTypeError, MapEventId(step.failEvent),
                                       std::to_string(asked.ReportedCode()));
                else
                    ReportError(step.failEvent, step.failString, asked.ReportedCode());
            }
            return asked;
        }
    }
    // An accepted request only begins the change. The outcome is decided here, and a service that
    // does not reach the target makes the command fail.
    if (Status s = service->WaitForState(timeout, step.target, pollInterval); !s) {
        if (useEventLog)
            eventSource.Report(platform::kEventTypeError, MapEventId(0xC000020E),
                               std::to_string(step.target),
                               FormatErrorText(MapStringId(23), s.ReportedCode(), true));
        return s;
    }
    return Status::Ok();
}
