/*
 * Implements the service base: it sets up the object, forwards settings calls under the service's
 * name, builds error texts and starts the runs. RunDispatcher and RunInForeground hand this object
 * and its one control loop to a run object. Under the manager, the run comes back through
 * ServiceEntry, which calls the virtual RunService and reports how it ended. A process-wide
 * pointer lets code without a reference find the service, from Init until the destructor.
 */
#include "service/nt_service.h"

#include <atomic>
#include <cstring>

#include "platform/exception_code.h"
#include "platform/win32_error.h"
#include "platform/wipe.h"
#include "resources/message_table.h"
#include "resources/string_table.h"
#include "service/foreground_run.h"
#include "service/manager_run.h"

namespace {

// Atomic because it is read from other threads than the one that builds or destroys the service.
// With several services, the one built last is held.
std::atomic<CNTService*> currentService{nullptr};

}  // namespace

CNTService::CNTService(const ServicePlatform& platform)
    : platform(platform),
      settingsStore(*platform.settings),
      reporter(platform.serviceDispatch, platform.statusNotifier,
               svc::kAcceptStop | svc::kAcceptPauseContinue) {
    Init();
}

CNTService::CNTService(const ServicePlatform& platform, const char* name, const char* display,
                       uint32_t accepted, const char* text)
    : serviceName(name != nullptr ? name : ""),
      displayName(display != nullptr ? display : ""),
      description(text != nullptr ? text : ""),
      platform(platform),
      settingsStore(*platform.settings),
      reporter(platform.serviceDispatch, platform.statusNotifier, accepted) {
    Init();
}

// Shared end of both constructors. It runs after the names are set, because the event source takes
// displayName; a service that changes the name later has to pass it on to the source itself.
void CNTService::Init() {
    eventSource.SetSink(platform.eventSink);
    eventSource.SetLanguage(platform.language);
    eventSource.SetSourceName(displayName);
    controlLoop = platform::MakeControlLoop();
    // Set last, so whoever finds the service here also finds its event source and loop set up.
    currentService = this;
}

CNTService::~CNTService() {
    // Signal handlers and the console thread look the service up here; a
    // dangling pointer would send them into freed memory.
    CNTService* self = this;
    // Clears the pointer only if it still names this object: with A built before B, destroying A
    // leaves B in place.
    currentService.compare_exchange_strong(self, nullptr);
    platform::WipeString(password);
    platform::WipeString(accountName);
}

// Null before the first service is built and after the current one is destroyed, so callers have
// to test it.
CNTService* CNTService::Current() { return currentService.load(); }

// An id without a text gives "" instead of a null pointer.
std::string CNTService::LoadString(uint32_t id) const {
    const char* text = resources::LoadString(id, platform.language);
    return text != nullptr ? text : "";
}

// Settings: the store finds the key by the current service name.
platform::Status CNTService::WriteSettingString(const char* section, const char* entry,
                                                const char* value) {
    // Writes also pass flushSettings on; reads and deletes have no such argument.
    return settingsStore.WriteSettingString(serviceName, flushSettings, section, entry, value);
}

platform::Status CNTService::WriteSettingInt(const char* section, const char* entry,
                                             uint32_t value) {
    return settingsStore.WriteSettingInt(serviceName, flushSettings, section, entry, value);
}

platform::Status CNTService::WriteSettingStringList(const char* section, const char* entry,
                                                    const std::vector<std::string>& list) {
    return settingsStore.WriteSettingStringList(serviceName, flushSettings, section, entry, list);
}

platform::Status CNTService::WriteSettingBinary(const char* section, const char* entry,
                                                const uint8_t* bytes, uint32_t count) {
    return settingsStore.WriteSettingBinary(serviceName, flushSettings, section, entry, bytes,
                                            count);
}

platform::Status CNTService::GetSettingString(const char* section, const char* entry,
                                              std::string& value) {
    return settingsStore.GetSettingString(serviceName, section, entry, value);
}

platform::Status CNTService::GetSettingInt(const char* section, const char* entry,
                                           uint32_t& value) {
    return settingsStore.GetSettingInt(serviceName, section, entry, value);
}

std::string CNTService::GetSettingStringOr(const char* section, const char* entry,
                                           const char* defaultValue) {
    return settingsStore.GetSettingStringOr(serviceName, section, entry, defaultValue);
}

uint32_t CNTService::GetSettingIntOr(const char* section, const char* entry,
                                     uint32_t defaultValue) {
    return settingsStore.GetSettingIntOr(serviceName, section, entry, defaultValue);
}

platform::Status CNTService::GetSettingStringList(const char* section, const char* entry,
                                                  std::vector<std::string>& list) {
    return settingsStore.GetSettingStringList(serviceName, section, entry, list);
}

// Whatever block holds afterwards belongs to the caller, who frees it through the unique_ptr.
platform::Status CNTService::GetSettingBinary(const char* section, const char* entry,
                                              std::unique_ptr<uint8_t[]>& block,
                                              uint32_t& count) {
    return settingsStore.GetSettingBinary(serviceName, section, entry, block, count);
}

platform::Status CNTService::DeleteSettingValue(const char* section, const char* entry) {
    return settingsStore.DeleteSettingValue(serviceName, section, entry);
}

// Nothing to show in the base; a service with switches of its own overrides it.
void CNTService::ShowUsage() {}

uint32_t CNTService::MapStringId(uint32_t id) { return id; }

uint32_t CNTService::MapEventId(uint32_t id) { return id; }

platform::Status CNTService::ReportUnexpected() {
    const platform::Status caught = DescribeCurrentException();
    // The event goes out even when the event log is off for this service:
    // without it the process would end with nothing said.
    eventSource.ReportText(platform::kEventTypeError, caught.Message());
    return caught;
}

// Lays an error out by the format set for its reader, an event or the user. Formats 0 to 2 are the
// code, code with system text, and system text alone; 3 to 5 put the same three into the text
// stringId and are empty for events. By default the user gets 4 and events get 1.
std::string CNTService::FormatErrorText(uint32_t stringId, uint32_t errorCode, bool forEventLog) {
    // Shown as a signed number: 5 stays "5", while 0x80070005 becomes "-2147024891".
    const std::string code = std::to_string(static_cast<int32_t>(errorCode));
    const std::string systemText = resources::PlatformErrorText(errorCode, platform.language);
    // String 15 is the pattern that joins code and system text; formats 1 and 4 use the result.
    const std::string pair =
        resources::InsertStrings(LoadString(MapStringId(15)), {code, systemText});
    switch (forEventLog ? eventErrorFormat : userErrorFormat) {
        case 0: return code;
        case 1: return pair;
        case 2: return systemText;
        case 3: return forEventLog ? "" : resources::InsertStrings(LoadString(stringId), {code});
        case 4: return forEventLog ? "" : resources::InsertStrings(LoadString(stringId), {pair});
        case 5:
            return forEventLog ? "" : resources::InsertStrings(LoadString(stringId), {systemText});
        default: return "";
    }
}

bool CNTService::ReportStatus(uint32_t state, uint32_t point, uint32_t hint, uint32_t accepted) {
    return reporter.Report(state, point, hint, accepted);
}

// The base has no work and ends cleanly at once; a service overrides this with its body.
ServiceExit CNTService::RunService(int, char**) { return ServiceExit::Clean(); }

void CNTService::ServiceEntry(int argc, char** argv) {
    reporter.BeginRun();
    reporter.Connect();
    ServiceExit end;
    try {
        end = RunService(argc, argv);
    } catch (...) {
        // The safety net: without it the thread would end the process with
        // no STOPPED and no word why.
        end = ServiceExit::Failed(ReportUnexpected());
    }
    // Placed after the try so that a normal return and an exception both end in this one final
    // report.
    reporter.ReportFinal(end.ExitCode(), end.ServiceCode());
}

platform::Status CNTService::RunDispatcher() {
    // The temporary lives until Run returns. Its callbacks hold a pointer to it, so Run must not
    // return while the body or a handler can still use them.
    return ManagerRun(*this, *controlLoop, platform.serviceDispatch, platform.statusNotifier)
        .Run(serviceName);
}

bool CNTService::StartedByServiceManager() const {
    return ManagerRun::StartedByManager(platform.serviceDispatch, platform.statusNotifier);
}

ServiceExit CNTService::RunInForeground() {
    // Uses the same control loop as the run under the manager, so the two cannot go on side by
    // side.
    return ForegroundRun(*this, *controlLoop).Run(platform.arguments);
}

int CNTService::AddControlSource(platform::Waitable source, std::function<void()> onReady) {
    // The returned id is what RemoveControlSource needs, so the caller has to keep it. What
    // onReady captures must stay valid until the removal.
    return controlLoop->AddSource(source, std::move(onReady));
}

void CNTService::RemoveControlSource(int id) { controlLoop->RemoveSource(id); }
