#pragma once

#include <string>

// What the program does with its process before anything else runs.
namespace platform {

// The stop requests (interrupt, terminate, hangup) are held back from their
// default action until a control loop takes them, so that a stop sent the
// moment the process starts waits for the loop instead of killing the
// process. Threads started afterwards hold them too.
void HoldStopRequests();
// Gives them their default action back (for the shell commands, where
// Ctrl+C keeps its ordinary meaning).
void ReleaseStopRequests();
// A reader that went away (of standard error, or a client) is an error of
// that one write, not the end of the process.
void IgnoreBrokenPipe();
// The running program's full path; argv0 (or "orvelbridge") when the
// system cannot say.
std::string ExecutablePath(const char* argv0);

}  // namespace platform
