#pragma once

#include <string>

// Where a text meant for the user is shown when printing it would reach
// nobody.
namespace platform {

// True when what the program writes to standard output reaches a reader: a
// file, a pipe, or a terminal (a console another process, the shell, also
// uses). False when there is no standard output, or its console was made
// for this process alone and closes with it (Windows, a program started
// from Explorer or a shortcut).
bool StandardOutputIsSeen();

// Shows `text` in a window with an OK button and returns once it is
// closed; false where the system has no such window (Linux) or refused.
bool ShowMessageBox(const std::string& title, const std::string& text);

}  // namespace platform
