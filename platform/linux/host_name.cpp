#include "platform/host_name.h"

#include <unistd.h>

#include <climits>

namespace platform {

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string text = name;
    // A fully qualified name keeps only its first label.
    const size_t dot = text.find('.');
    return dot == std::string::npos ? text : text.substr(0, dot);
}

}  // namespace platform
