// The command line: the switches read in, and which of them runs what.
#include <cstdio>

#include "platform/ascii.h"
#include "platform/wipe.h"
#include "service/nt_service.h"

// Turns the process arguments into an action and carries it out. ParseCommandLine feeds each
// argument after the program name to the info object. ProcessShellCommand then applies the name
// overrides before it runs the action held there, because the actions read the names from the
// service's own members. Messages go through ShowMessage, and failures come back as an error code.
// Credentials are wiped on the way, from the argument list during parsing and from the info object
// at the end.
void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info) {
    for (size_t i = 1; i < platform.arguments.size(); ++i) {
        std::string& argument = platform.arguments[i];
        if (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) {
            std::string rest = argument.substr(1);
            // The count before the call shows whether ParseArgument added this switch to the
            // unknown ones. Only then is the leading character put back, so "/foo", parsed as
            // "foo", is listed with its slash.
            const size_t unknown = info.unknownSwitches.size();
            info.ParseArgument(rest, true);
            platform::WipeString(rest);
            // Named as the user typed it, '/' or '-'.
            if (info.unknownSwitches.size() > unknown)
                info.unknownSwitches.back().insert(0, 1, argument[0]);
        } else {
            info.ParseArgument(argument, false);
        }
        // A password (or account) given here is not kept in the argument
        // list once it has been copied.
        if (argument.size() > 3 && (platform::StartsWithNoCase(argument.substr(1), "P:") ||
                                    platform::StartsWithNoCase(argument.substr(1), "U:"))) {
            platform::WipeString(argument);
        }
    }
}

void CNTService::ShowMessage(const CNTServiceCommandLineInfo& info, const std::string& message) {
    if (info.silent) return;
    std::FILE* stream = consoleMessages ? platform.out : platform.err;
    std::fprintf(stream, "%s\n", message.c_str());
    std::fflush(stream);
}

uint32_t CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
    if (allowServiceNameOption && !info.serviceName.empty())
        serviceName = ServiceNameForOption(info.serviceName);
    // The event source follows the display name, so an uninstall has to run under the same name as
    // the install to remove the same source.
    if (allowDisplayNameOption && !info.displayName.empty()) {
        displayName = info.displayName;
        eventSource.SetSourceName(displayName);
    }
    if (allowDescriptionOption && !info.description.empty()) description = info.description;

    uint32_t error = 0;
    std::string message;
    switch (info.action) {
        case CNTServiceCommandLineInfo::kNone:
            error = RunDispatcher().ReportedCode();
            break;
        case CNTServiceCommandLineInfo::kStart:
        case CNTServiceCommandLineInfo::kPause:
        case CNTServiceCommandLineInfo::kContinue:
        case CNTServiceCommandLineInfo::kStop: {
            static const uint32_t kStringIds[] = {10, 13, 12, 11};
            // The subtraction relies on the four actions being numbered from 1 in the order start,
            // pause, continue, stop. The result indexes both kStringIds and the step table in
            // SetServiceToStatus: start gives 0 and string 10, stop gives 3 and string 11.
            const uint32_t a = static_cast<uint32_t>(info.action - 1);
            const platform::Status moved =
                SetServiceToStatus(a, static_cast<uint32_t>(info.timeout), 250);
            error = moved.ReportedCode();
            if (!moved) ShowMessage(info, FormatErrorText(MapStringId(kStringIds[a]), error, false));
            break;
        }
        case CNTServiceCommandLineInfo::kInstall:
            PrepareInstall(info);
            error = Install(message).ReportedCode();
            if (!message.empty()) ShowMessage(info, message);
            break;
        case CNTServiceCommandLineInfo::kUninstall:
            error = Uninstall(message, static_cast<uint32_t>(info.timeout)).ReportedCode();
            if (!message.empty()) ShowMessage(info, message);
            break;
        case CNTServiceCommandLineInfo::kForeground:
            error = RunInForeground().ExitCode();
            break;
        case CNTServiceCommandLineInfo::kHelp:
            ShowUsage();
            break;
        default:
            break;
    }
    // Whatever the action, no copy of the credentials outlives it.
    info.WipeCredentials();
    return error;
}
