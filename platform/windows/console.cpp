// Stop requests are console control events: the system calls the handler on
// a thread of its own, which only sets a flag and tells the system the event
// was handled, so the process is not ended under the tool.
#include "platform/console.h"

#include <windows.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<bool> stopRequested{false};

BOOL WINAPI OnConsoleControl(DWORD) {
    stopRequested.store(true);
    // A closing console ends the process once the handler returns, whatever
    // it says: the last picture is lost with the window that would show it.
    return TRUE;
}

}  // namespace

bool CatchStopRequests() { return SetConsoleCtrlHandler(&OnConsoleControl, TRUE) != 0; }

bool StopWasRequested() { return stopRequested.load(); }

bool StandardOutputIsTerminal() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return false;
    // A console that cannot take escape sequences (older than Windows 10)
    // is shown line by line, as a file would be.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace platform
