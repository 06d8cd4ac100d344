#pragma once

// What a command-line tool needs of the console it runs in.
namespace platform {

// From now on an interrupt from the keyboard (Ctrl+C, Ctrl+Break) or the
// system's request to end (SIGTERM, the console closing) no longer ends the
// process: it only makes StopWasRequested true, so the tool can end its own
// way. Call once, before the tool starts waiting; false when the system
// refused.
bool CatchStopRequests();
// True once such a request came. Safe to poll from any thread.
bool StopWasRequested();

// True when standard output is a terminal that takes ANSI escape sequences
// (on a Windows console, once they were switched on for it).
bool StandardOutputIsTerminal();

}  // namespace platform
