// The foreground run: the service's body on this thread, with stop
// requests from the terminal taken as console controls.
#include <atomic>
#include <thread>

#include "platform/ascii.h"
#include "platform/control_loop.h"
#include "service/nt_service.h"

std::vector<std::string> ForegroundArguments(const std::vector<std::string>& arguments) {
    static const char* const kDropped[] = {"-debug",       "/debug",       "-app",     "/app",
                                           "-application", "/application", "-console", "/console"};
    std::vector<std::string> kept;
    for (const std::string& a : arguments) {
        bool drop = false;
        for (const char* d : kDropped) drop = drop || platform::EqualsNoCase(a, d);
        if (!drop) kept.push_back(a);
    }
    return kept;
}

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

    // The console-control stand-in: a thread that takes an interrupt
    // (Ctrl+C), a terminate request and the terminal going away, and hands
    // them on.
    uint32_t error = 0;
    const bool taken =
        controlLoop->Open({platform::StopRequest::Interrupt, platform::StopRequest::Terminate,
                           platform::StopRequest::Hangup},
                          error);
    // Once the body has returned there is nothing left to stop: a request
    // that comes with the end is not handed on.
    std::atomic<bool> bodyEnded{false};
    std::thread consoleThread;
    uint32_t startFailure = 0;
    if (taken) try {
            consoleThread = std::thread([this, &bodyEnded] {
                controlLoop->Run([&bodyEnded](platform::StopRequest request) {
                    if (bodyEnded) return;
                    const uint32_t type = request == platform::StopRequest::Interrupt ? kCtrlCEvent
                                          : request == platform::StopRequest::Terminate
                                              ? kCtrlBreakEvent
                                              : kCtrlCloseEvent;
                    if (CNTService* service = Current()) service->OnConsoleControl(type);
                });
            });
        } catch (...) {
            startFailure = ReportUnexpected();
        }
    if (startFailure != 0) {
        controlLoop->Close();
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
    bodyEnded = true;
    controlLoop->End();
    if (consoleThread.joinable()) consoleThread.join();
    controlLoop->Close();
    if (caught) TerminateService(codes.exitCode, codes.serviceExitCode);
}
