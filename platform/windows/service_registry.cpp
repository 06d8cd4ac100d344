/*
 * Works on the registry key of a service: it creates or removes the Parameters key below it, reads
 * and writes the Environment value, and copies that value into the running process. A name is
 * checked before the registry is touched. Access goes through a settings tree rooted at the
 * services key, whose Status is reduced to a system code, except for removal, which builds a full
 * path and calls the registry API itself.
 */
#include "platform/windows/service_registry.h"

#include <windows.h>

#include <cstdlib>

#include "platform/multi_string.h"
#include "platform/win32_error.h"
#include "platform/windows/registry_settings_tree.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

constexpr const wchar_t* kServicesRoot = L"SYSTEM\\CurrentControlSet\\Services";
constexpr uint32_t kReadWrite = kKeyRead | kKeyWrite;

}  // namespace

RegistrySettingsTree ServicesTree() { return RegistrySettingsTree(kServicesRoot); }

uint32_t CreateServiceParametersKey(const std::string& serviceName) {
    if (!RegistrySettingsTree::ValidName(serviceName)) return win32::kInvalidName;
    RegistrySettingsTree tree = ServicesTree();
    SettingsKey service;
    SettingsKey parameters;
    Status status = tree.CreateKey(tree.Root(), serviceName, kReadWrite, &service);
    // Runs only when the service key could be opened or created, so the code returned is that of
    // the first step that failed.
    if (status) status = tree.CreateKey(service, "Parameters", kReadWrite, &parameters);
    return status.ReportedCode();
}

uint32_t RemoveServiceParametersKey(const std::string& serviceName) {
    // The check matters here because the name becomes part of a path: one with a backslash in it
    // would lead to another key's tree.
    if (!RegistrySettingsTree::ValidName(serviceName)) return win32::kInvalidName;
    // The settings tree deletes one key at a time; the sections below
    // Parameters go with it here.
    const std::wstring path =
        std::wstring(kServicesRoot) + L"\\" + Widen(serviceName) + L"\\Parameters";
    return static_cast<uint32_t>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()));
}

uint32_t ReadServiceEnvironment(const std::string& serviceName, std::vector<std::string>& entries) {
    entries.clear();
    if (!RegistrySettingsTree::ValidName(serviceName)) return win32::kInvalidName;
    RegistrySettingsTree tree = ServicesTree();
    SettingsKey service;
    if (Status status = tree.OpenKey(tree.Root(), serviceName, kKeyRead, &service); !status) {
        return status.ReportedCode();
    }
    return ReadMultiString(tree, service, "Environment", entries).ReportedCode();
}

uint32_t WriteServiceEnvironment(const std::string& serviceName,
                                 const std::vector<std::string>& entries) {
    if (!RegistrySettingsTree::ValidName(serviceName)) return win32::kInvalidName;
    RegistrySettingsTree tree = ServicesTree();
    SettingsKey service;
    if (Status status = tree.OpenKey(tree.Root(), serviceName, kReadWrite, &service); !status) {
        return status.ReportedCode();
    }
    return WriteMultiString(tree, service, "Environment", entries).ReportedCode();
}

uint32_t ApplyServiceEnvironment(const std::string& serviceName) {
    std::vector<std::string> entries;
    const uint32_t error = ReadServiceEnvironment(serviceName, entries);
    if (error == win32::kFileNotFound) return 0;
    if (error != 0) return error;
    // Entries are applied in order: of two with the same name the later one wins, and a failure
    // leaves those before it set.
    for (const auto& entry : entries) {
        const size_t equals = entry.find('=');
        // The first '=' splits: "A=b=c" sets A to "b=c", while "=x" (position 0) and "x" (none)
        // are skipped.
        if (equals == 0 || equals == std::string::npos) continue;
        const std::wstring name = Widen(entry.substr(0, equals));
        const std::wstring value = Widen(entry.substr(equals + 1));
        // An empty value removes the variable: the C runtime keeps no
        // empty ones.
        if (_wputenv_s(name.c_str(), value.c_str()) != 0) return win32::kInvalidParameter;
    }
    return 0;
}

}  // namespace platform::windows
