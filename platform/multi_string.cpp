/*
 * Converts between a vector of strings and the single NUL-separated block the settings tree
 * stores, passing the tree's own failures back to the caller.
 */
#include "platform/multi_string.h"

#include "platform/win32_error.h"

platform::Status ReadMultiString(platform::SettingsTree& tree, const platform::SettingsKey& key,
                                 const std::string& valueName, std::vector<std::string>& list) {
    // Cleared first, so a failed read leaves the list empty rather than stale.
    list.clear();
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (platform::Status status = tree.QueryValue(key, valueName, &type, &data); !status) {
        return status;
    }
    if (type != platform::kRegMultiSz) {
        return platform::Status::Failure(platform::ErrorKind::kInvalidData, win32::kInvalidData,
                                         valueName + " is not a string list");
    }
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = pos;
        // The size bound also lets a last string without its NUL be taken.
        while (end < data.size() && data[end] != 0) {
            ++end;
        }
        if (end == pos) {
            break;  // the empty string ends the list
        }
        list.emplace_back(reinterpret_cast<const char*>(data.data()) + pos, end - pos);
        // Steps over the NUL: for "ab\0c\0\0" pos goes 0, 3, 5, and the NUL at 5 ends the loop.
        pos = end + 1;
    }
    return {};
}

platform::Status WriteMultiString(platform::SettingsTree& tree, const platform::SettingsKey& key,
                                  const std::string& valueName,
                                  const std::vector<std::string>& list, bool flush) {
    std::string data;
    for (const auto& s : list) {
        data += s;
        data += '\0';
    }
    // An empty list is stored as this one NUL and reads back empty.
    data += '\0';
    return tree.SetValue(key, valueName, platform::kRegMultiSz, data.data(), data.size(), flush);
}
