#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/settings_tree.h"

// String lists in the settings tree: a kRegMultiSz value holds each string
// with its NUL and one more NUL at the end; an empty string therefore ends
// the list when it is read back.

// False with the code in error when the value is absent or unreadable, and
// with kInvalidData (also the thread's last error) when it is of another
// type.
bool ReadMultiString(platform::SettingsTree& tree, const platform::SettingsKey& key,
                     const std::string& valueName, std::vector<std::string>& list,
                     uint32_t* error = nullptr);
bool WriteMultiString(platform::SettingsTree& tree, const platform::SettingsKey& key,
                      const std::string& valueName, const std::vector<std::string>& list,
                      uint32_t* error = nullptr, bool flush = true);
