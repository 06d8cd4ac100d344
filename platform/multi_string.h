#pragma once

#include <string>
#include <vector>

#include "platform/settings_tree.h"
#include "platform/status.h"

// String lists in the settings tree: a kRegMultiSz value holds each string
// with its NUL and one more NUL at the end; an empty string therefore ends
// the list when it is read back.

// The tree's failure when the value is absent or unreadable; kInvalidData
// (win32::kInvalidData) when it is of another type.
platform::Status ReadMultiString(platform::SettingsTree& tree, const platform::SettingsKey& key,
                                 const std::string& valueName, std::vector<std::string>& list);
platform::Status WriteMultiString(platform::SettingsTree& tree, const platform::SettingsKey& key,
                                  const std::string& valueName,
                                  const std::vector<std::string>& list, bool flush = true);
