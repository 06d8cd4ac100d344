#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "platform/control_loop.h"

// The control loop on Windows takes its stop requests as console control
// events. The handler goes in and out through `setHandler`
// (SetConsoleCtrlHandler in production), so a test can play the system and
// call the handler itself on a thread of its own, as Windows does.
namespace platform::windows {

using SetConsoleHandler = std::function<BOOL(PHANDLER_ROUTINE handler, BOOL add)>;

// A closing console, a logoff and a shutdown end the process when the
// handler returns, and Windows allows it about five seconds; the handler
// waits this long at most for the loop's end.
constexpr DWORD kClosingControlWaitMs = 4500;

std::unique_ptr<ControlLoop> MakeConsoleControlLoop(SetConsoleHandler setHandler,
                                                    DWORD closingWaitMs);

}  // namespace platform::windows
