#include "service/unit_file.h"

#include <cctype>
#include <sstream>

#include "platform/win32_error.h"

std::string UnitNameFromServiceName(const std::string& serviceName) {
    std::string name;
    bool inRun = false;
    for (const char raw : serviceName) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-';
        if (keep) {
            name += c;
            inRun = false;
        } else if (!inRun) {
            name += '-';
            inRun = true;
        }
    }
    // systemd refuses names beyond 255 characters, and "." or ".." would
    // name no file of ours.
    if (name.empty() || name == "." || name == ".." || name.size() + 8 > 255) return {};
    return name + ".service";
}

namespace {

bool HasControl(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// The command line and texts are taken literally: '%' would start a
// specifier, '$' a variable and '\' an escape in the manager's syntax.
std::string Escape(const std::string& text, bool commandLine) {
    std::string out;
    for (const char c : text) {
        if (c == '%') out += "%%";
        else if (commandLine && c == '$') out += "$$";
        else if (commandLine && c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

bool ValidAccount(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    const unsigned char first = static_cast<unsigned char>(name[0]);
    if (!(std::isalpha(first) || first == '_')) return false;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '_' || c == '-' || c == '.')) return false;
    }
    return true;
}

// What the daemon needs: its state directory, hidraw nodes, IPv4 or IPv6
// for the group port (whichever -listen: names; both, so that changing the
// address needs no new unit), Unix sockets for the journal and notify
// socket, netlink for udev. Everything else systemd can take away is taken away.
constexpr const char* kHardening =
    "StateDirectory=orvelbridge\n"
    "StateDirectoryMode=0755\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateIPC=yes\n"
    "NoNewPrivileges=yes\n"
    "DevicePolicy=closed\n"
    "DeviceAllow=char-hidraw rw\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "KeyringMode=private\n"
    "UMask=0022\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n";

}  // namespace

platform::Status BuildUnitFile(const UnitFileSpec& spec, std::string& content) {
    using platform::ErrorKind;
    using platform::Status;
    content.clear();
    const std::string& description = spec.description.empty() ? spec.displayName : spec.description;
    if (HasControl(spec.displayName) || HasControl(description) || HasControl(spec.commandLine) ||
        spec.commandLine.empty())
        return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                               "an empty command line, or a text that breaks its line");
    if (!spec.account.empty() && !ValidAccount(spec.account))
        return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidServiceAccount,
                               "an account name that cannot be used");
    std::ostringstream out;
    out << "# " << spec.displayName << "\n"
        << "[Unit]\n"
        << "Description=" << Escape(description, false) << "\n"
        // DeviceAllow=char-hidraw names a device group that exists only once
        // the HID core module is loaded; resolved before that (a receiver
        // plugged in after boot), it is dropped and every hidraw open fails.
        << "Wants=modprobe@hid.service\n"
        << "After=modprobe@hid.service\n";
    for (const std::string& unit : spec.dependencies) {
        if (HasControl(unit) || unit.find(' ') != std::string::npos)
            return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                                   "a dependency that is no unit name");
        out << "Requires=" << unit << "\nAfter=" << unit << "\n";
    }
    out << "\n[Service]\n"
        << "Type=notify\n"
        << "NotifyAccess=main\n"
        << "ExecStart=" << Escape(spec.commandLine, true) << "\n";
    if (!spec.account.empty()) {
        out << "User=" << spec.account << "\n";
        if (!spec.deviceGroup.empty()) out << "SupplementaryGroups=" << spec.deviceGroup << "\n";
    }
    out << "TimeoutStartSec=30\n"
        << "TimeoutStopSec=30\n"
        << kHardening << "\n"
        << "[Install]\n"
        << "WantedBy=multi-user.target\n";
    content = out.str();
    return {};
}

std::string UnitFileValue(const std::string& content, const std::string& key) {
    std::istringstream in(content);
    std::string line;
    const std::string prefix = key + "=";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    return {};
}

std::string UnescapeUnitValue(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if ((c == '%' || c == '$' || c == '\\') && i + 1 < value.size() && value[i + 1] == c) ++i;
        out += c;
    }
    return out;
}
