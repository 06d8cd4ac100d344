#include "service/settings_store.h"

#include <cstring>

#include "platform/multi_string.h"
#include "platform/win32_error.h"

namespace {
constexpr uint32_t kReadWrite = platform::kKeyRead | platform::kKeyWrite;

void Store(uint32_t* error, uint32_t code) {
    if (error != nullptr) {
        *error = code;
    }
}
}  // namespace

uint32_t SettingsStore::OpenParametersKey(const std::string& serviceName, bool write,
                                          platform::SettingsKey* out) {
    platform::SettingsKey services;
    platform::SettingsKey service;
    if (!write) {
        // Reading asks for no more than reading at every step: a service
        // running under an account that may read its key but not write it
        // (Windows, -U:) must still find its stored port and address.
        // Nothing is created, so a missing key reads as no value.
        uint32_t error = tree.OpenKey(tree.Root(), "Services", platform::kKeyRead, &services);
        if (error == 0) error = tree.OpenKey(services, serviceName, platform::kKeyRead, &service);
        if (error == 0) error = tree.OpenKey(service, "Parameters", platform::kKeyRead, out);
        return error;
    }
    // The write path may create the whole chain, Services included, on a
    // fresh machine.
    uint32_t error = tree.CreateKey(tree.Root(), "Services", kReadWrite, &services);
    if (error == 0) error = tree.CreateKey(services, serviceName, kReadWrite, &service);
    if (error == 0) error = tree.CreateKey(service, "Parameters", kReadWrite, out);
    return error;
}

uint32_t SettingsStore::OpenSectionKey(const std::string& serviceName, const char* section,
                                       bool write, platform::SettingsKey* out) {
    if (section == nullptr) {
        return win32::kInvalidParameter;
    }
    platform::SettingsKey parameters;
    uint32_t error = OpenParametersKey(serviceName, write, &parameters);
    if (error != 0) {
        return error;
    }
    return write ? tree.CreateKey(parameters, section, kReadWrite, out)
                 : tree.OpenKey(parameters, section, platform::kKeyRead, out);
}

bool SettingsStore::WriteSettingString(const std::string& serviceName, bool flush,
                                       const char* section, const char* entry, const char* value) {
    platform::SettingsKey key;
    if (entry == nullptr) {
        if (section == nullptr || OpenParametersKey(serviceName, true, &key) != 0) {
            return false;
        }
        return tree.DeleteKey(key, section) == 0;
    }
    if (OpenSectionKey(serviceName, section, true, &key) != 0) {
        return false;
    }
    if (value == nullptr) {
        return tree.DeleteValue(key, entry) == 0;
    }
    return tree.SetValue(key, entry, platform::kRegSz, value, std::strlen(value) + 1, flush) == 0;
}

bool SettingsStore::WriteSettingInt(const std::string& serviceName, bool flush,
                                    const char* section, const char* entry, uint32_t value) {
    platform::SettingsKey key;
    if (entry == nullptr || OpenSectionKey(serviceName, section, true, &key) != 0) {
        return false;
    }
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return tree.SetValue(key, entry, platform::kRegDword, bytes, sizeof bytes, flush) == 0;
}

bool SettingsStore::WriteSettingStringList(const std::string& serviceName, bool flush,
                                           const char* section, const char* entry,
                                           const std::vector<std::string>& list) {
    platform::SettingsKey key;
    if (entry == nullptr || OpenSectionKey(serviceName, section, true, &key) != 0) {
        return false;
    }
    return WriteMultiString(tree, key, entry, list, flush).ok();
}

bool SettingsStore::WriteSettingBinary(const std::string& serviceName, bool flush,
                                       const char* section, const char* entry,
                                       const uint8_t* bytes, uint32_t count) {
    platform::SettingsKey key;
    if (entry == nullptr || (bytes == nullptr && count != 0) ||
        OpenSectionKey(serviceName, section, true, &key) != 0) {
        return false;
    }
    return tree.SetValue(key, entry, platform::kRegBinary, bytes, count, flush) == 0;
}

std::string SettingsStore::GetSettingString(const std::string& serviceName, const char* section,
                                            const char* entry, const char* defaultValue,
                                            uint32_t* error) {
    std::string fallback = defaultValue != nullptr ? defaultValue : "";
    platform::SettingsKey key;
    uint32_t code = entry == nullptr ? win32::kInvalidParameter
                                     : OpenSectionKey(serviceName, section, false, &key);
    std::vector<uint8_t> data;
    if (code == 0) {
        code = tree.QueryValue(key, entry, nullptr, &data);
    }
    Store(error, code);
    if (code != 0) {
        return fallback;
    }
    // The text ends at its first NUL or at the end of the data, whatever
    // the value's type.
    std::string text(data.begin(), data.end());
    size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

uint32_t SettingsStore::GetSettingInt(const std::string& serviceName, const char* section,
                                      const char* entry, uint32_t defaultValue, uint32_t* error) {
    platform::SettingsKey key;
    uint32_t code = entry == nullptr ? win32::kInvalidParameter
                                     : OpenSectionKey(serviceName, section, false, &key);
    std::vector<uint8_t> data;
    if (code == 0) {
        code = tree.QueryValue(key, entry, nullptr, &data);
    }
    if (code == 0 && data.size() > 4) {
        // Only 4 bytes fit; the read fails as a short buffer does.
        code = win32::kMoreData;
    }
    Store(error, code);
    if (code != 0) {
        return defaultValue;
    }
    // A shorter value fills the low-order bytes; the rest stay zero.
    uint32_t value = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        value |= static_cast<uint32_t>(data[i]) << (8 * i);
    }
    return value;
}

platform::Status SettingsStore::GetSettingStringList(const std::string& serviceName,
                                                     const char* section, const char* entry,
                                                     std::vector<std::string>& list) {
    list.clear();
    if (entry == nullptr) {
        return platform::Status::Failure(platform::ErrorKind::kInvalidArgument,
                                         win32::kInvalidParameter, "no entry named");
    }
    platform::SettingsKey key;
    if (const uint32_t code = OpenSectionKey(serviceName, section, false, &key); code != 0)
        return platform::Status::FromReportedCode(code, "open the settings section");
    return ReadMultiString(tree, key, entry, list);
}

bool SettingsStore::GetSettingBinary(const std::string& serviceName, const char* section,
                                     const char* entry, std::unique_ptr<uint8_t[]>& block,
                                     uint32_t& count) {
    block.reset();
    count = 0;
    platform::SettingsKey key;
    if (entry == nullptr || OpenSectionKey(serviceName, section, false, &key) != 0) {
        return false;
    }
    std::vector<uint8_t> data;
    if (tree.QueryValue(key, entry, nullptr, &data) != 0) {
        return false;
    }
    count = static_cast<uint32_t>(data.size());
    block = std::make_unique<uint8_t[]>(data.size());
    if (!data.empty()) {
        std::memcpy(block.get(), data.data(), data.size());
    }
    return true;
}

bool SettingsStore::DeleteSettingValue(const std::string& serviceName, const char* section,
                                       const char* entry) {
    platform::SettingsKey key;
    if (entry == nullptr || OpenSectionKey(serviceName, section, true, &key) != 0) {
        return false;
    }
    return tree.DeleteValue(key, entry) == 0;
}
