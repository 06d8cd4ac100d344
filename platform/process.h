#pragma once

#include <string>
#include <vector>

namespace platform {

// Runs program (a full path, never through a shell) with argv as its
// arguments (argv[0] included) and an empty environment, and waits for it
// to end. False when it could not be started.
bool RunAndWait(const std::string& program, const std::vector<std::string>& argv);

}  // namespace platform
