#include "platform/multi_string.h"

#include "platform/last_error.h"
#include "platform/win32_error.h"

namespace {
void Store(uint32_t* error, uint32_t code) {
    if (error != nullptr) {
        *error = code;
    }
}
}  // namespace

bool ReadMultiString(platform::SettingsTree& tree, const platform::SettingsKey& key,
                     const std::string& valueName, std::vector<std::string>& list,
                     uint32_t* error) {
    list.clear();
    uint32_t type = 0;
    std::vector<uint8_t> data;
    uint32_t code = tree.QueryValue(key, valueName, &type, &data);
    if (code != 0) {
        Store(error, code);
        return false;
    }
    if (type != platform::kRegMultiSz) {
        win32::SetLastError(win32::kInvalidData);
        Store(error, win32::kInvalidData);
        return false;
    }
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = pos;
        while (end < data.size() && data[end] != 0) {
            ++end;
        }
        if (end == pos) {
            break;  // the empty string ends the list
        }
        list.emplace_back(reinterpret_cast<const char*>(data.data()) + pos, end - pos);
        pos = end + 1;
    }
    Store(error, 0);
    return true;
}

bool WriteMultiString(platform::SettingsTree& tree, const platform::SettingsKey& key,
                      const std::string& valueName, const std::vector<std::string>& list,
                      uint32_t* error, bool flush) {
    std::string data;
    for (const auto& s : list) {
        data += s;
        data += '\0';
    }
    data += '\0';
    uint32_t code =
        tree.SetValue(key, valueName, platform::kRegMultiSz, data.data(), data.size(), flush);
    Store(error, code);
    return code == 0;
}
