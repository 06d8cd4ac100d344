#pragma once

#include <string>

namespace platform {

// This machine's name as its system knows it (the short name, no domain),
// or "" when the system gives none.
std::string HostName();

}  // namespace platform
