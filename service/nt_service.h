#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/control_loop.h"
#include "platform/language.h"
#include "platform/mutex.h"
#include "platform/service_control.h"
#include "platform/service_dispatch.h"
#include "platform/status.h"
#include "platform/service_manager.h"
#include "platform/settings_tree.h"
#include "platform/status_notifier.h"
#include "service/command_line_info.h"
#include "service/event_reporter.h"
#include "service/service_exit.h"
#include "service/service_registry.h"
#include "service/service_types.h"
#include "service/settings_store.h"
#include "service/status_reporter.h"

// What a service object needs from the system, built once in main() and
// handed down. Tests fill it with fakes.
struct ServicePlatform {
    ServiceManager* serviceManager = nullptr;
    StatusNotifier* statusNotifier = nullptr;
    // Where the system has a service control manager of its own (Windows):
    // the dispatcher goes to it, and serviceManager and statusNotifier stay
    // null.
    platform::ServiceDispatch* serviceDispatch = nullptr;
    // The services of this system, for the shell commands (install, remove,
    // start, stop). Null: those commands fail with 120.
    ServiceRegistry* serviceRegistry = nullptr;
    Clock* clock = nullptr;
    platform::EventSink* eventSink = nullptr;
    platform::SettingsTree* settings = nullptr;
    EventSourceSetup eventSourceSetup;
    platform::Language language = platform::Language::English;
    std::string executablePath;           // the running program, absolute
    std::vector<std::string> arguments;   // the process's arguments, program path first
    std::FILE* out = stdout;              // shell messages and the usage
    std::FILE* err = stderr;              // what a message box would show
    // Who starts the service, for the hint after a start outside it.
    const char* serviceManagerName = "systemd";
};

// The service base: identity and install parameters, settings, the
// command line's routing and the control handlers a service overrides. The
// host's other jobs are pieces of their own: the status reports
// (ServiceStatusReporter), the run under the manager (ManagerRun) and the
// foreground run (ForegroundRun).
class CNTService {
public:
    explicit CNTService(const ServicePlatform& platform);
    CNTService(const ServicePlatform& platform, const char* serviceName, const char* displayName,
               uint32_t controlsAccepted, const char* description = nullptr);
    virtual ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    // Settings of this service (sections below its Parameters key); the
    // store's calls (SettingsStore) under the current service name.
    platform::Status WriteSettingString(const char* section, const char* entry, const char* value);
    platform::Status WriteSettingInt(const char* section, const char* entry, uint32_t value);
    platform::Status WriteSettingStringList(const char* section, const char* entry,
                                            const std::vector<std::string>& list);
    platform::Status WriteSettingBinary(const char* section, const char* entry,
                                        const uint8_t* bytes, uint32_t count);
    platform::Status GetSettingString(const char* section, const char* entry, std::string& value);
    platform::Status GetSettingInt(const char* section, const char* entry, uint32_t& value);
    std::string GetSettingStringOr(const char* section, const char* entry,
                                   const char* defaultValue);
    uint32_t GetSettingIntOr(const char* section, const char* entry, uint32_t defaultValue);
    platform::Status GetSettingStringList(const char* section, const char* entry,
                                          std::vector<std::string>& list);
    platform::Status GetSettingBinary(const char* section, const char* entry,
                                      std::unique_ptr<uint8_t[]>& block, uint32_t& count);
    platform::Status DeleteSettingValue(const char* section, const char* entry);

    // The command line: the switches read into `info`, then the one chosen
    // run (nt_service_commands.cpp).
    void ParseCommandLine(CNTServiceCommandLineInfo& info);
    // The service name that -SN:<name> stands for (the name itself here).
    virtual std::string ServiceNameForOption(const std::string& name) { return name; }
    virtual uint32_t ProcessShellCommand(CNTServiceCommandLineInfo& info);

    // The status reports of this service.
    ServiceStatusReporter& Reporter() { return reporter; }
    const ServiceStatusReporter& Reporter() const { return reporter; }
    // A report from the service's body or its handlers.
    bool ReportStatus(uint32_t state, uint32_t checkPoint = svc::kNoChange,
                      uint32_t waitHint = svc::kNoChange,
                      uint32_t controlsAccepted = svc::kNoChange);

    // Hands a control to its handler, then reports the state again (unless
    // the service has stopped). The handlers run on the dispatcher's thread
    // (or the console's, for the foreground run's stop): they signal the
    // body and return.
    uint32_t DispatchControl(uint32_t control, uint32_t eventType, void* eventData);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnInterrogate();
    virtual void OnShutdown();
    virtual void OnParamChange();
    virtual uint32_t OnHardwareProfileChange(uint32_t eventType, void* eventData);
    virtual uint32_t OnPowerEvent(uint32_t eventType, void* eventData);
    virtual void OnNetBindAdd();
    virtual void OnNetBindRemove();
    virtual void OnNetBindEnable();
    virtual void OnNetBindDisable();
    virtual uint32_t OnDeviceEvent(uint32_t eventType, void* eventData);
    virtual void OnUserDefinedRequest(uint32_t control);

    // The service's body; it returns how it ended, the codes the manager
    // hears.
    virtual ServiceExit RunService(int argc, char** argv);
    // The body under the manager: registers with it, runs RunService and
    // reports the final STOPPED with the body's codes.
    void ServiceEntry(int argc, char** argv);
    // Runs the service under the manager until it has stopped (ManagerRun):
    // systemd's notify socket and the control loop, or the system's own
    // dispatcher. Fails at once (1063) when the manager did not start it.
    platform::Status RunDispatcher();
    // Whether the service manager started this process (NOTIFY_SOCKET set
    // under systemd; the system's dispatcher says where it has one), told
    // without starting anything.
    bool StartedByServiceManager() const;
    // The body in this process's console (ForegroundRun); returns how it
    // ended.
    ServiceExit RunInForeground();

    // The shell commands against the manager (nt_service_install.cpp). Each
    // returns the status of the step that failed and writes the error event
    // that step has (Install's have none); Install and Uninstall also set
    // message to the text shown for it ("" when there is nothing to show).
    // action: 0 start, 1 pause, 2 continue, 3 stop; then waits for the state.
    platform::Status SetServiceToStatus(uint32_t action, uint32_t timeout, uint32_t pollInterval);
    platform::Status Install(std::string& message);
    platform::Status Uninstall(std::string& message, uint32_t timeout);
    virtual void ShowUsage();
    // Inside a catch: writes an error event for an exception nobody
    // expected and returns it; its reported code is the exit code to stop
    // with.
    platform::Status ReportUnexpected();
    std::string FormatErrorText(uint32_t stringId, uint32_t errorCode, bool forEventLog);
    uint32_t MapStringId(uint32_t id);
    uint32_t MapEventId(uint32_t id);
    std::vector<char> BuildDependencyList();

    // The service that the platform's entry points reach.
    static CNTService* Current();

    // A source the control loop waits on while the service runs (the
    // stand-in for the platform's device notifications): when it is ready,
    // `onReady` runs on the loop's thread. Removal waits for a running call
    // to finish; onReady itself adds or removes none.
    int AddControlSource(platform::Waitable source, std::function<void()> onReady);
    void RemoveControlSource(int id);

    // Texts of the string table in the platform's language.
    std::string LoadString(uint32_t id) const;

    // Who the service is: the name the manager knows it by, the name it
    // shows (its event source's too) and what it does.
    const std::string& ServiceName() const { return serviceName; }
    const std::string& DisplayName() const { return displayName; }
    const std::string& Description() const { return description; }
    // The file the event source is installed with.
    const std::string& MessageFile() const { return messageFile; }
    const CNTEventReporter& EventSource() const { return eventSource; }
    // Copies every event to standard error as well.
    void EchoEventsToConsole(bool on) { eventSource.SetConsoleEcho(on); }
    // Whether an account or password given for the install is still held:
    // neither outlives the install, failed or not.
    bool HoldsCredentials() const { return !accountName.empty() || !password.empty(); }

protected:
    // Set by a service in its constructor (or Initialize); the names and
    // the description also by the command line's -SN:, -SDN: and -SD:
    // where a service allows them.
    std::string serviceName;
    std::string displayName;
    std::string description;
    CNTEventReporter eventSource;
    bool useEventLog = true;
    bool allowCommandLineSuffix = false;
    bool allowServiceNameOption = false;
    bool allowDescriptionOption = false;
    bool allowDisplayNameOption = false;
    // How the service is installed.
    uint32_t serviceType = svc::kWin32OwnProcess;
    uint32_t startType = svc::kDemandStart;
    uint32_t errorControl = 0;
    std::string loadOrderGroup;
    std::vector<std::string> dependencies;
    std::string messageFile;
    // FormatErrorText's layouts for the user and for events.
    uint32_t userErrorFormat = 4;
    uint32_t eventErrorFormat = 1;

    ServicePlatform platform;
    SettingsStore settingsStore;

private:
    void Init();
    void ShowMessage(const CNTServiceCommandLineInfo& info, const std::string& message);
    void PrepareInstall(CNTServiceCommandLineInfo& info);
    void ReportError(uint32_t eventId, uint32_t stringId, uint32_t error);

    // What the install is made of, from the command line; the credentials
    // are wiped as soon as the install has used them.
    std::string accountName;
    std::string password;
    std::string serviceCommandLine;
    bool flushSettings = true;
    bool consoleMessages = true;
    ServiceStatusReporter reporter;
    // Stop requests, device notifications and the end of the body's thread,
    // for the run under systemd and the foreground run.
    std::unique_ptr<platform::ControlLoop> controlLoop;
};
