// OrvelBridgeApp: parses the command line, carries out its one action and
// turns the outcome into the exit status.
#include "service/program.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/language.h"
#include "platform/program_start.h"
#include "platform/win32_error.h"
#include "platform/wipe.h"
#include "service/hid_factory.h"
#include "service/orvel_bridge_service.h"

int RunProgram(ServicePlatform& platform, int argc, char** argv) {
    hid::HidPlatform hidPlatform;
    std::string hidError;
    if (!hid::MakeHidPlatform(std::getenv("ORVELBRIDGE_SIMULATOR"), hidPlatform, hidError)) {
        std::fprintf(stderr, "orvelbridge: %s\n", hidError.c_str());
        return 1;
    }

    platform.language = platform::ProgramLanguage();
    platform.executablePath = platform::ExecutablePath(argv[0]);
    platform.arguments.assign(argv, argv + argc);
    // The arguments now live in the platform's copy; the process's own
    // (visible in /proc/<pid>/cmdline, or the command line Windows keeps)
    // lose any password at once.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if ((a[0] == '-' || a[0] == '/') && (a[1] == 'P' || a[1] == 'p') && a[2] == ':')
            platform::WipeMemory(argv[i] + 3, std::char_traits<char>::length(a + 3));
    }
    platform::WipeOptionValuesInProcessCommandLine('P');

    CNTServiceCommandLineInfo info;
    int status = 0;
    {
        OrvelBridgeService service(platform, *hidPlatform.backend, hidPlatform.watcher.get());
        for (std::string& a : platform.arguments) platform::WipeString(a);  // the service has its own
        service.Reporter().SetControlsAccepted(svc::kAcceptStop | svc::kAcceptShutdown);
        service.ParseCommandLine(info);
        // A switch this program does not know, typed in a shell, is a typing
        // error or a switch of another version: nothing is done. The
        // manager's start ignores it, as it always did, so a unit written
        // by a newer version still starts.
        if (!info.unknownSwitches.empty() && !service.StartedByServiceManager()) {
            if (!info.silent) {
                std::string names;
                for (const std::string& s : info.unknownSwitches)
                    names += (names.empty() ? "\"" : ", \"") + s + "\"";
                std::fprintf(stderr,
                             "orvelbridge: unknown switch%s %s; orvelbridge -help lists the "
                             "switches\n",
                             info.unknownSwitches.size() > 1 ? "es" : "", names.c_str());
            }
            info.WipeCredentials();
            return 1;
        }

        const bool runsTheBody = info.action == CNTServiceCommandLineInfo::kNone ||
                                 info.action == CNTServiceCommandLineInfo::kForeground;
        // Shell commands keep the ordinary meaning of Ctrl+C.
        if (!runsTheBody) platform::ReleaseStopRequests();
        // ORVELBRIDGE_ECHO_EVENTS=1 copies the events to standard error in
        // every mode (the foreground always does).
        const char* echo = std::getenv("ORVELBRIDGE_ECHO_EVENTS");
        if (echo != nullptr && std::string(echo) == "1") service.EchoEventsToConsole(true);
        if (info.action == CNTServiceCommandLineInfo::kForeground) {
            service.EchoEventsToConsole(true);
            std::fprintf(stderr, "orvelbridge: running in the foreground with %s; Ctrl+C stops\n",
                         hidPlatform.description.c_str());
        }

        uint32_t error = service.ProcessShellCommand(info);
        if (error == 0 && info.action == CNTServiceCommandLineInfo::kNone)
            error = service.Reporter().LastExitCode();
        if (error != 0) {
            status = 1;
            // Shell commands have shown their own message already.
            if (runsTheBody && !info.silent) {
                std::fprintf(stderr, "orvelbridge: %s\n",
                             service.FormatErrorText(0, error, true).c_str());
                if (error == win32::kFailedServiceControllerConnect)
                    std::fprintf(stderr,
                                 "orvelbridge: not started by %s; use -debug to run in the "
                                 "foreground or -help for the commands\n",
                                 platform.serviceManagerName);
            }
        }
    }
    return status;
}
