// The program's start on Linux: the one place that names the Linux
// implementations; it builds them once and hands them to RunProgram.
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/file_settings_tree.h"
#include "platform/linux/journal_event_sink.h"
#include "platform/linux/sd_status_notifier.h"
#include "platform/linux/systemd_service_manager.h"
#include "platform/program_start.h"
#include "service/program.h"
#include "service/service_keys.h"
#include "service/unit_service_registry.h"

int main(int argc, char** argv) {
    // Held from the first instruction: a stop sent the moment systemd has
    // started the process waits for the dispatcher instead of killing it.
    platform::HoldStopRequests();
    // A reader of standard error (or a client) that went away is an error
    // of that one write, not the end of the service.
    platform::IgnoreBrokenPipe();

    MonotonicClock clock;
    SdStatusNotifier notifier;
    SystemdServiceManager serviceManager;
    platform::JournalEventSink eventSink;
    platform::FileSettingsTree settings(platform::FileSettingsTree::DefaultRoot());
    FileServiceKeyStore serviceKeys(settings);
    // systemd keeps no services of the kind the shell commands speak of:
    // they are units this program writes.
    UnitServiceRegistry serviceRegistry(serviceManager, clock, &serviceKeys);

    ServicePlatform platform;
    platform.serviceManager = &serviceManager;
    platform.statusNotifier = &notifier;
    platform.clock = &clock;
    platform.eventSink = &eventSink;
    platform.settings = &settings;
    platform.serviceRegistry = &serviceRegistry;
    platform.eventSourceSetup.settings = &settings;
#ifdef ORVEL_INSTALL_CATALOG_DIR
    platform.eventSourceSetup.catalogDir = ORVEL_INSTALL_CATALOG_DIR;
#endif
    return RunProgram(platform, argc, argv);
}
