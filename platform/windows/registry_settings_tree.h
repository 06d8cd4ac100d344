#pragma once

#include <windows.h>

#include <string>

#include "platform/settings_tree.h"

namespace platform::windows {

// The settings tree on the registry. The tree's root is a key below a hive,
// by default HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet, so that the
// service's settings sit at Services\<service>\Parameters\<section> and the
// event-log sources at Services\EventLog\<log>\<source>, where Windows and
// its tools expect them. Keys are opened for one operation and closed again,
// as the tree holds nothing open.
//
// Strings (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) travel through the tree as
// UTF-8 bytes, NULs included, and are stored as UTF-16 as every Windows
// program reads them; the other types are stored byte for byte.
class RegistrySettingsTree final : public SettingsTree {
public:
    static constexpr const wchar_t* kDefaultRoot = L"SYSTEM\\CurrentControlSet";

    explicit RegistrySettingsTree(std::wstring rootPath = kDefaultRoot,
                                  HKEY hive = HKEY_LOCAL_MACHINE);

    SettingsKey Root() override;
    Status OpenKey(const SettingsKey& parent, std::string_view name, uint32_t access,
                   SettingsKey* out) override;
    Status CreateKey(const SettingsKey& parent, std::string_view name, uint32_t access,
                     SettingsKey* out) override;
    Status DeleteKey(const SettingsKey& parent, std::string_view name) override;
    Status QueryValue(const SettingsKey& key, std::string_view name, uint32_t* type,
                      std::vector<uint8_t>* data) override;
    Status SetValue(const SettingsKey& key, std::string_view name, uint32_t type, const void* data,
                    size_t size, bool flush) override;
    Status DeleteValue(const SettingsKey& key, std::string_view name) override;
    Status ListSubkeys(const SettingsKey& key, std::vector<std::string>& names) override;

    // True for a name that is one component: not empty, not "." or "..",
    // no '/', no '\' (the registry's own separator) and no NUL.
    static bool ValidName(std::string_view name);

private:
    std::wstring FullPath(const std::string& keyPath) const;
    std::wstring rootPath;
    HKEY hive;
};

}  // namespace platform::windows
