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
// Every call returns the tree's Status, whose reported code is the
// registry's number (kFileNotFound: nothing stored). Reads set their value
// only when they succeed; the ...Or forms are for callers that take a
// default whatever the failure.
class SettingsStore {
public:
    explicit SettingsStore(platform::SettingsTree& tree) : tree(tree) {}

    // entry null: delete the whole section (only when it has no subkeys);
    // value null: delete the value.
    platform::Status WriteSettingString(const std::string& serviceName, bool flush,
                                        const char* section, const char* entry, const char* value);
    platform::Status WriteSettingInt(const std::string& serviceName, bool flush,
                                     const char* section, const char* entry, uint32_t value);
    platform::Status WriteSettingStringList(const std::string& serviceName, bool flush,
                                            const char* section, const char* entry,
                                            const std::vector<std::string>& list);
    platform::Status WriteSettingBinary(const std::string& serviceName, bool flush,
                                        const char* section, const char* entry,
                                        const uint8_t* bytes, uint32_t count);

    // The text up to its first NUL, whatever the value's type.
    platform::Status GetSettingString(const std::string& serviceName, const char* section,
                                      const char* entry, std::string& value);
    // At most 4 bytes, little-endian; a longer value fails with kMoreData.
    platform::Status GetSettingInt(const std::string& serviceName, const char* section,
                                   const char* entry, uint32_t& value);
    std::string GetSettingStringOr(const std::string& serviceName, const char* section,
                                   const char* entry, const char* defaultValue);
    uint32_t GetSettingIntOr(const std::string& serviceName, const char* section,
                             const char* entry, uint32_t defaultValue);
    // The tree's failure, or kInvalidData for a value of another type; list
    // is empty on failure.
    platform::Status GetSettingStringList(const std::string& serviceName, const char* section,
                                          const char* entry, std::vector<std::string>& list);
    // block: none and count 0 on failure.
    platform::Status GetSettingBinary(const std::string& serviceName, const char* section,
                                      const char* entry, std::unique_ptr<uint8_t[]>& block,
                                      uint32_t& count);
    // Never flushes.
    platform::Status DeleteSettingValue(const std::string& serviceName, const char* section,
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
