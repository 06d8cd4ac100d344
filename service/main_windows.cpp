// The program's start on Windows: the one place that names the Windows
// implementations; it builds them once and hands them to RunProgram.
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/language.h"
#include "platform/program_start.h"
#include "platform/windows/event_log_sink.h"
#include "platform/windows/registry_settings_tree.h"
#include "platform/windows/scm_service_control.h"
#include "platform/windows/scm_service_dispatch.h"
#include "platform/windows/service_registry.h"
#include "service/instance.h"
#include "service/program.h"
#include "service/service_control_registry.h"

namespace {

// The service's Parameters key follows the service: made with it, removed
// with it (the manager removes the service's key anyway once its last
// handle is closed; this leaves nothing behind where it does not).
class RegistryServiceKeyStore final : public ServiceKeyStore {
public:
    bool CreateServiceKey(const std::string& serviceName) override {
        return platform::windows::CreateServiceParametersKey(serviceName) == 0;
    }
    bool RemoveServiceKey(const std::string& serviceName) override {
        const uint32_t error = platform::windows::RemoveServiceParametersKey(serviceName);
        return error == 0 || error == 2;
    }
};

}  // namespace

int main(int argc, char** argv) {
    platform::UseUtf8Console();
    std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);

    platform::windows::ScmServiceDispatch serviceDispatch;
    // Windows gives a process the manager starts the Environment value of
    // the service's key; where the system does not (Wine), it is applied
    // here, before anything reads it (RunProgram chooses the simulated
    // receiver from it). The manager's start may carry arguments (-SCL: at
    // install), so the process asks who started it rather than counting them.
    // Each instance has its own key (-SN: is in its command line).
    if (serviceDispatch.StartedByManager()) {
        const std::string instance = InstanceFromArguments(static_cast<int>(pointers.size()) - 1, pointers.data());
        platform::windows::ApplyServiceEnvironment(
            InstanceServiceName(ValidInstanceName(instance) ? CanonicalInstanceName(instance) : std::string()));
    }

    MonotonicClock clock;
    platform::windows::EventLogSink eventSink;
    platform::windows::RegistrySettingsTree settings;
    // The event sources live at Services\EventLog\<log>\<source>.
    platform::windows::RegistrySettingsTree services = platform::windows::ServicesTree();
    platform::windows::ScmServiceControl serviceControl;
    RegistryServiceKeyStore serviceKeys;
    ServiceControlRegistry serviceRegistry(serviceControl, clock, &serviceKeys);

    ServicePlatform platform;
    platform.serviceDispatch = &serviceDispatch;
    platform.clock = &clock;
    platform.eventSink = &eventSink;
    platform.settings = &settings;
    platform.serviceRegistry = &serviceRegistry;
    platform.eventSourceSetup.settings = &services;
    // The event log reads the texts from the executable's own message
    // table: there are no catalogs to write and no journal to update.
    platform.eventSourceSetup.catalogDir.clear();
    platform.eventSourceSetup.journalctl.clear();
    platform.serviceManagerName = "the service control manager";
    return RunProgram(platform, static_cast<int>(arguments.size()), pointers.data());
}
