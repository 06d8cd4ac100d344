/*
 * Runs the service body on the calling thread while a second thread turns stop requests into stops
 * of the current service. Run filters the arguments, opens the control loop, starts the console
 * thread and blocks in RunService. The two threads share the loop and an atomic flag that silences
 * late requests, and the shutdown steps after the body depend on their order.
 */
#include "service/foreground_run.h"

#include <atomic>
#include <thread>

#include "platform/ascii.h"
#include "service/nt_service.h"

std::vector<std::string> ForegroundArguments(const std::vector<std::string>& arguments) {
    static const char* const kDropped[] = {"-debug",       "/debug",       "-app",     "/app",
                                           "-application", "/application", "-console", "/console"};
    std::vector<std::string> kept;
    for (const std::string& a : arguments) {
        bool drop = false;
        // Whole arguments are compared, ignoring case: "-DEBUG" is dropped, while "-debug1" and
        // "--debug" are kept.
        for (const char* d : kDropped) drop = drop || platform::EqualsNoCase(a, d);
        if (!drop) kept.push_back(a);
    }
    return kept;
}

ForegroundRun::ForegroundRun(CNTService& service, platform::ControlLoop& loop)
    : service(service), loop(loop) {}

bool ForegroundRun::OnConsoleControl(uint32_t type) {
    if (type == kCtrlCEvent || type == kCtrlBreakEvent || type == kCtrlCloseEvent) {
        if (CNTService* current = CNTService::Current()) current->OnStop();
        return true;
    }
    return false;
}

ServiceExit ForegroundRun::Run(const std::vector<std::string>& processArguments) {
    std::vector<std::string> args = ForegroundArguments(processArguments);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until RunService
    // returns. The closing null is not part of the count passed there.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A loop that cannot be opened is not fatal: the body then runs without a console thread.
    const bool taken = loop.Open({platform::StopRequest::Interrupt,
                                  platform::StopRequest::Terminate, platform::StopRequest::Hangup})
                           .ok();
    // Once the body has returned there is nothing left to stop: a request
    // that comes with the end is not handed on.
    std::atomic<bool> bodyEnded{false};
    std::thread consoleThread;
    platform::Status startFailure;
    if (taken) try {
            consoleThread = std::thread([this, &bodyEnded] {
                loop.Run([&bodyEnded](platform::StopRequest request) {
                    if (bodyEnded) return;
                    const uint32_t type = request == platform::StopRequest::Interrupt ? kCtrlCEvent
                                          : request == platform::StopRequest::Terminate
                                              ? kCtrlBreakEvent
                                              : kCtrlCloseEvent;
                    OnConsoleControl(type);
                });
            });
        } catch (...) {
            startFailure = service.ReportUnexpected();
        }
    if (!startFailure) {
        loop.Close();
        return ServiceExit::Failed(startFailure);
    }

    ServiceExit end;
    try {
        end = service.RunService(static_cast<int>(args.size()), argv.data());
    } catch (...) {
        // The safety net, as under the manager: the console thread is still
        // ended and joined below.
        end = ServiceExit::Failed(service.ReportUnexpected());
    }
    // The flag goes first, so that a request arriving during the shutdown is dropped. The join
    // must come before bodyEnded leaves scope, because the thread holds a reference to it, and
    // destroying a joinable std::thread would terminate the process.
    bodyEnded = true;
    loop.End();
    if (consoleThread.joinable()) consoleThread.join();
    loop.Close();
    return end;
}
