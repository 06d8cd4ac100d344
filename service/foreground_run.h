#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/control_loop.h"
#include "service/service_exit.h"

class CNTService;

// The foreground run: the service's body on this thread, and on a thread of
// its own the control loop, which takes an interrupt (Ctrl+C), a terminate
// request and the terminal going away as console controls and hands them
// on as a stop. Returns how the body ended.
class ForegroundRun {
public:
    ForegroundRun(CNTService& service, platform::ControlLoop& loop);
    ServiceExit Run(const std::vector<std::string>& processArguments);

    // Console-control types.
    static constexpr uint32_t kCtrlCEvent = 0;
    static constexpr uint32_t kCtrlBreakEvent = 1;
    static constexpr uint32_t kCtrlCloseEvent = 2;

private:
    // A console control for the current service: the stop ones stop it.
    static bool OnConsoleControl(uint32_t type);

    CNTService& service;
    platform::ControlLoop& loop;
};

// The foreground run's argument list: the process's arguments without the
// switches that selected the foreground mode.
std::vector<std::string> ForegroundArguments(const std::vector<std::string>& arguments);
