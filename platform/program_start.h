#pragma once

#include <string>
#include <vector>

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
// The program's arguments in UTF-8, the program first: argv as it is on
// Linux; on Windows, the wide command line converted (argv there is in the
// ANSI code page and loses what it cannot show).
std::vector<std::string> ProgramArguments(int argc, char** argv);
// Every -X:value or /X:value argument (X = `option`, either case) loses its
// value in the command line the system keeps for the process apart from
// argv, which other processes can read (Windows); on Linux argv is that
// line, and the caller's wipe of argv is all there is to do.
void WipeOptionValuesInProcessCommandLine(char option);
// Standard output and error take UTF-8 (a Windows console is told so; on
// Linux nothing is to be done).
void UseUtf8Console();
// The running program's full path; argv0 (or "orvelbridge") when the
// system cannot say.
std::string ExecutablePath(const char* argv0);

}  // namespace platform
