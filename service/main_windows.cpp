// The program's start on Windows: the one place that names the Windows
// implementations; it builds them once and hands them to RunProgram.
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/program_start.h"
#include "platform/service_manager.h"
#include "platform/win32_error.h"
#include "platform/windows/event_log_sink.h"
#include "platform/windows/registry_settings_tree.h"
#include "service/program.h"

namespace {

// Installing and controlling the service through the service control
// manager is not part of this build yet: those commands fail with 120
// ("This function is not supported on this system") and say so.
class NoServiceManager final : public ServiceManager {
public:
    std::shared_ptr<ServiceManagerConnection> Open(uint32_t& error) override {
        error = win32::kCallNotImplemented;
        return nullptr;
    }
};

}  // namespace

int main(int argc, char** argv) {
    platform::UseUtf8Console();
    std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);

    MonotonicClock clock;
    platform::windows::EventLogSink eventSink;
    platform::windows::RegistrySettingsTree settings;
    // The event sources are registered below Services\EventLog, where the
    // event log looks for them; the service's own settings below
    // CurrentControlSet\Services\<name>\Parameters.
    platform::windows::RegistrySettingsTree services(L"SYSTEM\\CurrentControlSet\\Services");

    NoServiceManager serviceManager;

    ServicePlatform platform;
    platform.serviceManager = &serviceManager;
    platform.clock = &clock;
    platform.eventSink = &eventSink;
    platform.settings = &settings;
    platform.eventSourceSetup.settings = &services;
    // The event log reads the texts from the executable's own message
    // table: there are no catalogs to write and no journal to update.
    platform.eventSourceSetup.catalogDir.clear();
    platform.eventSourceSetup.journalctl.clear();
    platform.serviceManagerName = "the service control manager";
    return RunProgram(platform, static_cast<int>(arguments.size()), pointers.data());
}
