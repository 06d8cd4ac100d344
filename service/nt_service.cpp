#include "service/nt_service.h"

#include <atomic>
#include <cstring>

#include "platform/ascii.h"
#include "platform/exception_code.h"
#include "platform/last_error.h"
#include "platform/win32_error.h"
#include "platform/wipe.h"
#include "resources/message_table.h"
#include "resources/string_table.h"

namespace {

std::atomic<CNTService*> currentService{nullptr};

}  // namespace

void TerminateService(uint32_t exitCode, uint32_t serviceExitCode) {
    throw CNTServiceTerminateException{exitCode, serviceExitCode};
}

CNTService::CNTService(const ServicePlatform& platform)
    : platform(platform), settingsStore(*platform.settings) {
    Init();
}

CNTService::CNTService(const ServicePlatform& platform, const char* name, const char* display,
                       uint32_t accepted, const char* text)
    : controlsAccepted(accepted),
      serviceName(name != nullptr ? name : ""),
      displayName(display != nullptr ? display : ""),
      description(text != nullptr ? text : ""),
      platform(platform),
      settingsStore(*platform.settings) {
    Init();
}

void CNTService::Init() {
    eventSource.SetSink(platform.eventSink);
    eventSource.SetLanguage(platform.language);
    eventSource.SetSourceName(displayName);
    controlLoop = platform::MakeControlLoop();
    currentService = this;
}

CNTService::~CNTService() {
    // Signal handlers and the console thread look the service up here; a
    // dangling pointer would send them into freed memory.
    CNTService* self = this;
    currentService.compare_exchange_strong(self, nullptr);
    platform::WipeString(password);
    platform::WipeString(accountName);
}

CNTService* CNTService::Current() { return currentService.load(); }

std::string CNTService::LoadString(uint32_t id) const {
    const char* text = resources::LoadString(id, platform.language);
    return text != nullptr ? text : "";
}

// Settings: the store finds the key by the current service name.
bool CNTService::WriteSettingString(const char* section, const char* entry, const char* value) {
    return settingsStore.WriteSettingString(serviceName, flushSettings, section, entry, value);
}

bool CNTService::WriteSettingInt(const char* section, const char* entry, uint32_t value) {
    return settingsStore.WriteSettingInt(serviceName, flushSettings, section, entry, value);
}

bool CNTService::WriteSettingStringList(const char* section, const char* entry,
                                        const std::vector<std::string>& list) {
    return settingsStore.WriteSettingStringList(serviceName, flushSettings, section, entry, list);
}

bool CNTService::WriteSettingBinary(const char* section, const char* entry, const uint8_t* bytes,
                                    uint32_t count) {
    return settingsStore.WriteSettingBinary(serviceName, flushSettings, section, entry, bytes,
                                            count);
}

std::string CNTService::GetSettingString(const char* section, const char* entry,
                                         const char* defaultValue, uint32_t* error) {
    return settingsStore.GetSettingString(serviceName, section, entry, defaultValue, error);
}

uint32_t CNTService::GetSettingInt(const char* section, const char* entry, uint32_t defaultValue,
                                   uint32_t* error) {
    return settingsStore.GetSettingInt(serviceName, section, entry, defaultValue, error);
}

bool CNTService::GetSettingStringList(const char* section, const char* entry,
                                      std::vector<std::string>& list) {
    return settingsStore.GetSettingStringList(serviceName, section, entry, list).ok();
}

bool CNTService::GetSettingBinary(const char* section, const char* entry,
                                  std::unique_ptr<uint8_t[]>& block, uint32_t& count) {
    return settingsStore.GetSettingBinary(serviceName, section, entry, block, count);
}

bool CNTService::DeleteSettingValue(const char* section, const char* entry) {
    return settingsStore.DeleteSettingValue(serviceName, section, entry);
}

void CNTService::ShowUsage() {}

uint32_t CNTService::MapStringId(uint32_t id) { return id; }

uint32_t CNTService::MapEventId(uint32_t id) { return id; }

uint32_t CNTService::ReportUnexpected() {
    const CaughtException caught = DescribeCurrentException();
    // The event goes out even when the event log is off for this service:
    // without it the process would end with nothing said.
    eventSource.ReportText(platform::kEventTypeError, caught.text);
    return caught.exitCode;
}

std::string CNTService::FormatErrorText(uint32_t stringId, uint32_t errorCode, bool forEventLog) {
    const std::string code = std::to_string(static_cast<int32_t>(errorCode));
    const std::string systemText = resources::PlatformErrorText(errorCode, platform.language);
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

void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info) {
    for (size_t i = 1; i < platform.arguments.size(); ++i) {
        std::string& argument = platform.arguments[i];
        if (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) {
            std::string rest = argument.substr(1);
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
    if (allowDisplayNameOption && !info.displayName.empty()) {
        displayName = info.displayName;
        eventSource.SetSourceName(displayName);
    }
    if (allowDescriptionOption && !info.description.empty()) description = info.description;

    uint32_t error = 0;
    std::string message;
    switch (info.action) {
        case CNTServiceCommandLineInfo::kNone:
            if (!RunDispatcher()) error = win32::GetLastError();
            break;
        case CNTServiceCommandLineInfo::kStart:
        case CNTServiceCommandLineInfo::kPause:
        case CNTServiceCommandLineInfo::kContinue:
        case CNTServiceCommandLineInfo::kStop: {
            static const uint32_t kStringIds[] = {10, 13, 12, 11};
            const uint32_t a = static_cast<uint32_t>(info.action - 1);
            if (!SetServiceToStatus(a, error, static_cast<uint32_t>(info.timeout), 250))
                ShowMessage(info, FormatErrorText(MapStringId(kStringIds[a]), error, false));
            break;
        }
        case CNTServiceCommandLineInfo::kInstall:
            PrepareInstall(info);
            if (!Install(message, error)) ShowMessage(info, message);
            break;
        case CNTServiceCommandLineInfo::kUninstall:
            if (!Uninstall(message, error, static_cast<uint32_t>(info.timeout)))
                ShowMessage(info, message);
            break;
        case CNTServiceCommandLineInfo::kForeground:
            try {
                RunInForeground();
            } catch (const CNTServiceTerminateException& e) {
                error = e.exitCode;
            }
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
