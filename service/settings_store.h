#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/settings_tree.h"
#include "platform/status.h"

// The service's settings: sections below Services/<serviceName>/Parameters
// in the settings tree, one value per entry. CNTService owns one and hands
// each call its current serviceName (and flushSettings for writes), so a
// changed name takes effect at once. Nothing is cached between calls.
//
// Results follow the registry's: writes return whether the set (or delete)
// succeeded, reads return the default or false, and an error out receives 0
// or the Win32 code of the step that failed.
class SettingsStore {
public:
    explicit SettingsStore(platform::SettingsTree& tree) : tree(tree) {}

    // entry null: delete the whole section (only when it has no subkeys);
    // value null: delete the value.
    bool WriteSettingString(const std::string& serviceName, bool flush, const char* section,
                            const char* entry, const char* value);
    bool WriteSettingInt(const std::string& serviceName, bool flush, const char* section,
                         const char* entry, uint32_t value);
    bool WriteSettingStringList(const std::string& serviceName, bool flush, const char* section,
                                const char* entry, const std::vector<std::string>& list);
    bool WriteSettingBinary(const std::string& serviceName, bool flush, const char* section,
                            const char* entry, const uint8_t* bytes, uint32_t count);

    std::string GetSettingString(const std::string& serviceName, const char* section,
                                 const char* entry, const char* defaultValue,
                                 uint32_t* error = nullptr);
    uint32_t GetSettingInt(const std::string& serviceName, const char* section, const char* entry,
                           uint32_t defaultValue, uint32_t* error = nullptr);
    // The tree's failure, or kInvalidData for a value of another type.
    platform::Status GetSettingStringList(const std::string& serviceName, const char* section,
                                          const char* entry, std::vector<std::string>& list);
    // block: none on failure; count keeps the size found before a failed read.
    bool GetSettingBinary(const std::string& serviceName, const char* section, const char* entry,
                          std::unique_ptr<uint8_t[]>& block, uint32_t& count);
    // Never flushes.
    bool DeleteSettingValue(const std::string& serviceName, const char* section,
                            const char* entry);

    // Services/<serviceName>/Parameters, opened for reading only (every key
    // on the way with no right but reading, nothing created: a missing key
    // is kFileNotFound) or for reading and writing (missing keys created).
    platform::Status OpenParametersKey(const std::string& serviceName, bool write,
                                       platform::SettingsKey* out);
    // A section below the Parameters key, in the same mode.
    platform::Status OpenSectionKey(const std::string& serviceName, const char* section, bool write,
                                    platform::SettingsKey* out);

private:
    platform::SettingsTree& tree;
};
