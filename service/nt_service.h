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
#include "platform/service_dispatch.h"
#include "platform/service_manager.h"
#include "platform/settings_tree.h"
#include "platform/status_notifier.h"
#include "service/command_line_info.h"
#include "service/event_reporter.h"
#include "service/service_registry.h"
#include "service/service_types.h"
#include "service/settings_store.h"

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

// Thrown by a service body to end with chosen exit codes.
struct CNTServiceTerminateException {
    uint32_t exitCode;
    uint32_t serviceExitCode;
};

// Throws CNTServiceTerminateException with the two codes.
[[noreturn]] void TerminateService(uint32_t exitCode = 0, uint32_t serviceExitCode = 0);

// The service base: identity and install parameters, status reports to the
// manager, the control dispatcher and its routing, the foreground run, the
// shell commands and the settings.
class CNTService {
public:
    explicit CNTService(const ServicePlatform& platform);
    CNTService(const ServicePlatform& platform, const char* serviceName, const char* displayName,
               uint32_t controlsAccepted, const char* description = nullptr);
    virtual ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    // Settings of this service (sections below its Parameters key).
    virtual bool WriteSettingString(const char* section, const char* entry, const char* value);
    virtual bool WriteSettingInt(const char* section, const char* entry, uint32_t value);
    virtual bool WriteSettingStringList(const char* section, const char* entry,
                                        const std::vector<std::string>& list);
    virtual bool WriteSettingBinary(const char* section, const char* entry, const uint8_t* bytes,
                                    uint32_t count);
    virtual std::string GetSettingString(const char* section, const char* entry,
                                         const char* defaultValue, uint32_t* error = nullptr);
    virtual uint32_t GetSettingInt(const char* section, const char* entry, uint32_t defaultValue,
                                   uint32_t* error = nullptr);
    virtual bool GetSettingStringList(const char* section, const char* entry,
                                      std::vector<std::string>& list);
    virtual bool GetSettingBinary(const char* section, const char* entry,
                                  std::unique_ptr<uint8_t[]>& block, uint32_t& count);
    virtual bool DeleteSettingValue(const char* section, const char* entry);

    virtual void ParseCommandLine(CNTServiceCommandLineInfo& info);
    // The service name that -SN:<name> stands for (the name itself here).
    virtual std::string ServiceNameForOption(const std::string& name) { return name; }
    virtual uint32_t ProcessShellCommand(CNTServiceCommandLineInfo& info);

    virtual bool ReportStatus(uint32_t state, uint32_t checkPoint = svc::kNoChange,
                              uint32_t waitHint = svc::kNoChange,
                              uint32_t controlsAccepted = svc::kNoChange) EXCLUDES(statusLock);
    virtual bool ReportCurrentStatus() EXCLUDES(statusLock);
    virtual bool RegisterControlHandler() EXCLUDES(statusLock);
    virtual uint32_t DispatchControl(uint32_t control, uint32_t eventType, void* eventData)
        EXCLUDES(statusLock);

    virtual void RunService(int argc, char** argv);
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

    // Under systemd (NOTIFY_SOCKET set): runs the service entry on a new
    // thread and dispatches controls on this one until it ends. Fails at
    // once with 1063 otherwise.
    virtual bool RunDispatcher();
    // The same on a system's own dispatcher (platform.serviceDispatch).
    bool RunSystemDispatcher(platform::ServiceDispatch& dispatch);
    // Whether the service manager started this process (NOTIFY_SOCKET set
    // under systemd; the system's dispatcher says where it has one), told
    // without starting anything.
    bool StartedByServiceManager() const;
    virtual bool SetServiceToStatus(uint32_t action, uint32_t& error, uint32_t timeout,
                                    uint32_t pollInterval);
    virtual bool Install(std::string& message, uint32_t& error);
    virtual bool Uninstall(std::string& message, uint32_t& error, uint32_t timeout);
    virtual void RunInForeground();
    virtual void ShowUsage();
    virtual bool FindInstances(std::vector<std::string>& names, uint32_t& error);
    virtual void ServiceEntry(int argc, char** argv);
    // The last report of a run: STOPPED with the codes, after which no
    // report goes out.
    void ReportFinalStatus(uint32_t exitCode, uint32_t serviceExitCode) EXCLUDES(statusLock);
    // Inside a catch: writes an error event for an exception nobody
    // expected and returns the exit code to stop with.
    uint32_t ReportUnexpected();
    virtual std::string FormatErrorText(uint32_t stringId, uint32_t errorCode, bool forEventLog);
    virtual uint32_t MapStringId(uint32_t id);
    virtual uint32_t MapEventId(uint32_t id);
    virtual bool ReportStatusFull(uint32_t state, uint32_t checkPoint, uint32_t waitHint,
                                  uint32_t controlsAccepted, uint32_t exitCode,
                                  uint32_t serviceExitCode) EXCLUDES(statusLock);
    virtual std::vector<char> BuildDependencyList();
    virtual bool OnConsoleControl(uint32_t type);

    // The service that the platform's entry points reach.
    static CNTService* Current();

    // A source the control loop waits on while the service runs (the
    // stand-in for the platform's device notifications): when it is ready,
    // `onReady` runs on the loop's thread. Removal waits for a running call
    // to finish; onReady itself adds or removes none.
    int AddControlSource(platform::Waitable source, std::function<void()> onReady);
    void RemoveControlSource(int id);

    // The exit codes of the last STOPPED report.
    uint32_t LastExitCode() const EXCLUDES(statusLock);
    uint32_t LastServiceExitCode() const EXCLUDES(statusLock);
    // The state most recently reported, or that would have been.
    uint32_t CurrentState() const EXCLUDES(statusLock);
    // The controls accepted outside the pending states.
    void SetControlsAccepted(uint32_t accepted) EXCLUDES(statusLock);
    // The status most recently sent, or that would have been (tests).
    svc::ServiceStatus LastStatus() EXCLUDES(statusLock);
    bool ConnectedToManager() EXCLUDES(statusLock);

    // Texts of the string table in the platform's language.
    std::string LoadString(uint32_t id) const;

    // Console-control types handed to OnConsoleControl.
    static constexpr uint32_t kCtrlCEvent = 0;
    static constexpr uint32_t kCtrlBreakEvent = 1;
    static constexpr uint32_t kCtrlCloseEvent = 2;

    uint32_t serviceType = svc::kWin32OwnProcess;
    uint32_t startType = svc::kDemandStart;
    uint32_t errorControl = 0;
    std::string loadOrderGroup;
    std::string accountName;
    std::string password;
    std::string messageFile;
    uint32_t userErrorFormat = 4;
    uint32_t eventErrorFormat = 1;
    std::vector<std::string> dependencies;
    bool useEventLog = true;
    // The status: the dispatcher's thread and the service's thread both
    // report. connectedToManager: the reports reach the manager (systemd's
    // notify socket or the SCM's status handle).
    bool connectedToManager GUARDED_BY(statusLock) = false;
    uint32_t controlsAccepted GUARDED_BY(statusLock) = 3;
    uint32_t checkPoint GUARDED_BY(statusLock) = 0;
    uint32_t waitHint GUARDED_BY(statusLock) = 0;
    uint32_t currentState GUARDED_BY(statusLock) = svc::kStopped;
    std::string serviceName;
    std::string displayName;
    std::string description;
    CNTEventReporter eventSource;
    bool flushSettings = true;
    bool allowCommandLineSuffix = false;
    bool allowServiceNameOption = false;
    bool allowDescriptionOption = false;
    bool allowDisplayNameOption = false;
    bool consoleMessages = true;
    std::string serviceCommandLine;
    bool registerHandlerEx = true;  // the extended handler always exists here

protected:
    ServicePlatform platform;
    SettingsStore settingsStore;

private:
    void Init();
    void ShowMessage(const CNTServiceCommandLineInfo& info, const std::string& message);
    void PrepareInstall(CNTServiceCommandLineInfo& info);
    void ReportError(uint32_t eventId, uint32_t stringId, uint32_t error);
    bool SendStatus(const svc::ServiceStatus& status) REQUIRES(statusLock);

    // Stores a report in the status fields and builds its record; false
    // when it must not go out (no handle, or the final STOPPED went out).
    bool UpdateStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint,
                      uint32_t controlsAccepted, uint32_t exitCode, uint32_t serviceExitCode,
                      bool final, svc::ServiceStatus& status) REQUIRES(statusLock);
    bool ReportCurrentStatusLocked() REQUIRES(statusLock);

    // Serialises the reports, so that the fields, the record built from them
    // and the order in which records reach the manager agree. Not
    // re-entrant: the steps that must report under it (the current state,
    // the last STOPPED, a control's report) use the locked helpers above
    // instead of taking it again.
    mutable Mutex statusLock;
    svc::ServiceStatus lastStatus GUARDED_BY(statusLock);
    uint32_t stoppedExitCode GUARDED_BY(statusLock) = 0;
    uint32_t stoppedServiceExitCode GUARDED_BY(statusLock) = 0;
    // Once the body's last STOPPED has gone out, no report follows it.
    bool finalStatusSent GUARDED_BY(statusLock) = false;

    // Stop requests, device notifications and the end of the body's thread,
    // for the dispatcher and the foreground run.
    std::unique_ptr<platform::ControlLoop> controlLoop;
};

// sd_notify assignments for a status record: START_PENDING and STOP_PENDING
// extend the manager's time-out by the wait hint, RUNNING is READY=1,
// STOP_PENDING also STOPPING=1, and every state carries a STATUS= line.
std::string StatusAssignments(const svc::ServiceStatus& status);

// The foreground run's argument list: the process's arguments without the
// switches that selected the foreground mode.
std::vector<std::string> ForegroundArguments(const std::vector<std::string>& arguments);
