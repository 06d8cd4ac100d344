/*
 * Stores and fetches a service's settings as typed values in the settings tree. A call first walks
 * the key chain through OpenParametersKey, mostly by way of OpenSectionKey, and then does one
 * operation on the key it reached. The `write` flag picks the mode for the whole chain: writes and
 * deletions create keys that are missing, reads create none. The first step to fail ends the call,
 * and its Status goes back to the caller. The getters that return a default rest on the plain
 * getters leaving their output alone on failure.
 */
#include "service/settings_store.h"

#include <cstring>

#include "platform/multi_string.h"
#include "platform/win32_error.h"

namespace {
constexpr uint32_t kReadWrite = platform::kKeyRead | platform::kKeyWrite;

// Completes the message with the missing part: "entry" gives "no entry named".
platform::Status NoName(const char* what) {
    return platform::Status::Failure(platform::ErrorKind::kInvalidArgument,
                                     win32::kInvalidParameter,
                                     std::string("no ") + what + " named");
}
}  // namespace

// Walks three levels, each opened relative to the key before it. `out` is handed to the tree at
// the last level, so a failure higher up returns before the tree sees it.
platform::Status SettingsStore::OpenParametersKey(const std::string& serviceName, bool write,
                                                  platform::SettingsKey* out) {
    platform::SettingsKey services;
    platform::SettingsKey service;
    if (!write) {
        // Reading asks for no more than reading at every step: a service
        // running under an account that may read its key but not write it
        // (Windows, -U:) must still find its stored port and address.
        // Nothing is created, so a missing key reads as no value.
        platform::Status status =
            tree.OpenKey(tree.Root(), "Services", platform::kKeyRead, &services);
        // Each step runs if the one before succeeded, since it needs that key; otherwise the
        // earlier failure is carried through to the return.
        if (status) status = tree.OpenKey(services, serviceName, platform::kKeyRead, &service);
        if (status) status = tree.OpenKey(service, "Parameters", platform::kKeyRead, out);
        return status;
    }
    // The write path may create the whole chain, Services included, on a
    // fresh machine.
    platform::Status status = tree.CreateKey(tree.Root(), "Services", kReadWrite, &services);
    if (status) status = tree.CreateKey(services, serviceName, kReadWrite, &service);
    if (status) status = tree.CreateKey(service, "Parameters", kReadWrite, out);
    return status;
}

platform::Status SettingsStore::OpenSectionKey(const std::string& serviceName, const char* section,
                                               bool write, platform::SettingsKey* out) {
    // Checked before the Parameters key is opened, so a write without a section name creates no
    // keys.
    if (section == nullptr) {
        return NoName("section");
    }
    platform::SettingsKey parameters;
    if (platform::Status status = OpenParametersKey(serviceName, write, &parameters); !status) {
        return status;
    }
    return write ? tree.CreateKey(parameters, section, kReadWrite, out)
                 : tree.OpenKey(parameters, section, platform::kKeyRead, out);
}

// Does one of three things: a null `entry` deletes the section, a null `value` deletes the entry,
// and otherwise the text is stored. Both deletions open their parent keys in write mode, and
// `flush` has no part in them.
platform::Status SettingsStore::WriteSettingString(const std::string& serviceName, bool flush,
                                                   const char* section, const char* entry,
                                                   const char* value) {
    platform::SettingsKey key;
    // Tested before `value`, which is ignored here: section "Net" with a null entry and the value
    // "x" still deletes Net.
    if (entry == nullptr) {
        if (section == nullptr) {
            return NoName("section");
        }
        // Stops at the Parameters key because a section is deleted by name from its parent.
        // OpenSectionKey in write mode would first create the section that is to go.
        if (platform::Status status = OpenParametersKey(serviceName, true, &key); !status) {
            return status;
        }
        return tree.DeleteKey(key, section);
    }
    if (platform::Status status = OpenSectionKey(serviceName, section, true, &key); !status) {
        return status;
    }
    if (value == nullptr) {
        return tree.DeleteValue(key, entry);
    }
    // The closing NUL is stored with the text, so "abc" takes 4 bytes. GetSettingString cuts it
    // off again.
    return tree.SetValue(key, entry, platform::kRegSz, value, std::strlen(value) + 1, flush);
}

platform::Status SettingsStore::WriteSettingInt(const std::string& serviceName, bool flush,
                                                const char* section, const char* entry,
                                                uint32_t value) {
    platform::SettingsKey key;
    // The entry is checked first, so a call without one fails before OpenSectionKey can create any
    // key.
    platform::Status status =
        entry == nullptr ? NoName("entry") : OpenSectionKey(serviceName, section, true, &key);
    if (!status) {
        return status;
    }
    // The lowest byte goes first whatever the machine's own byte order: 0x12345678 is stored as 78
    // 56 34 12. GetSettingInt puts the bytes together in the same order, so the two must change
    // together.
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return tree.SetValue(key, entry, platform::kRegDword, bytes, sizeof bytes, flush);
}

platform::Status SettingsStore::WriteSettingStringList(const std::string& serviceName, bool flush,
                                                       const char* section, const char* entry,
                                                       const std::vector<std::string>& list) {
    platform::SettingsKey key;
    platform::Status status =
        entry == nullptr ? NoName("entry") : OpenSectionKey(serviceName, section, true, &key);
    if (!status) {
        return status;
    }
    return WriteMultiString(tree, key, entry, list, flush);
}

platform::Status SettingsStore::WriteSettingBinary(const std::string& serviceName, bool flush,
                                                   const char* section, const char* entry,
                                                   const uint8_t* bytes, uint32_t count) {
    // A null pointer is refused only when there should be bytes behind it; with a count of 0 it
    // goes on and an empty value is stored.
    if (bytes == nullptr && count != 0) {
        return platform::Status::Failure(platform::ErrorKind::kInvalidArgument,
                                         win32::kInvalidParameter, "no bytes to store");
    }
    platform::SettingsKey key;
    platform::Status status =
        entry == nullptr ? NoName("entry") : OpenSectionKey(serviceName, section, true, &key);
    if (!status) {
        return status;
    }
    return tree.SetValue(key, entry, platform::kRegBinary, bytes, count, flush);
}

// `value` is not touched until the query has succeeded; GetSettingStringOr depends on that to keep
// its default.
platform::Status SettingsStore::GetSettingString(const std::string& serviceName,
                                                 const char* section, const char* entry,
                                                 std::string& value) {
    platform::SettingsKey key;
    platform::Status status =
        entry == nullptr ? NoName("entry") : OpenSectionKey(serviceName, section, false, &key);
    std::vector<uint8_t> data;
    if (status) {
        // The type is not asked for, so a value of another type is read as raw bytes: the number
        // 80, stored as 50 00 00 00, comes back as "P".
        status = tree.QueryValue(key, entry, nullptr, &data);
    }
    if (!status) {
        return status;
    }
    // The text ends at its first NUL or at the end of the data, whatever
    // the value's type.
    value.assign(data.begin(), data.end());
    size_t nul = value.find('\0');
    if (nul != std::string::npos) {
        value.resize(nul);
    }
    return status;
}

platform::Status SettingsStore::GetSettingInt(const std::string& serviceName, const char* section,
                                              const char* entry, uint32_t& value) {
    platform::SettingsKey key;
    platform::Status status =
        entry == nullptr ? NoName("entry") : OpenSectionKey(serviceName, section, false, &key);
    std::vector<uint8_t> data;
    if (status) {
        status = tree.QueryValue(key, entry, nullptr, &data);
    }
    // Testing `status` first keeps a failure of the tree from being replaced by this one. The
    // limit also keeps the shift below at 24 bits or less.
    if (status && data.size() > 4) {
        // Only 4 bytes fit; the read fails as a short buffer does.
        status = platform::Status::Failure(platform::ErrorKind::kInvalidData, win32::kMoreData,
                                           std::string(entry) + " holds more than a number");
    }
    if (!status) {
        return status;
    }
    // A shorter value fills the low-order bytes; the rest stay zero.
    value = 0;
    // The bytes 90 1F give 0x90 + 0x1F00 = 8080. A value with no data succeeds as 0. The type is
    // not checked, so the text "80" with its NUL (38 30 00) reads as 12344.
    for (size_t i = 0; i < data.size(); ++i) {
        value |= static_cast<uint32_t>(data[i]) << (8 * i);
    }
    return status;
}

std::string SettingsStore::GetSettingStringOr(const std::string& serviceName, const char* section,
                                              const char* entry, const char* defaultValue) {
    // A null default becomes an empty string, as std::string cannot be built from a null pointer.
    // The result does not show whether the text was stored or is the default.
    std::string value = defaultValue != nullptr ? defaultValue : "";
    (void)GetSettingString(serviceName, section, entry, value);
    return value;
}

uint32_t SettingsStore::GetSettingIntOr(const std::string& serviceName, const char* section,
                                        const char* entry, uint32_t defaultValue) {
    // The default also stands when the stored value is longer than 4 bytes, because GetSettingInt
    // then fails before it sets `value`.
    uint32_t value = defaultValue;
    (void)GetSettingInt(serviceName, section, entry, value);
    return value;
}

platform::Status SettingsStore::GetSettingStringList(const std::string& serviceName,
                                                     const char* section, const char* entry,
                                                     std::vector<std::string>& list) {
    // Cleared before the first check, so the early returns below leave no entries from an earlier
    // call.
    list.clear();
    if (entry == nullptr) {
        return NoName("entry");
    }
    platform::SettingsKey key;
    if (platform::Status status = OpenSectionKey(serviceName, section, false, &key); !status) {
        return status;
    }
    return ReadMultiString(tree, key, entry, list);
}

platform::Status SettingsStore::GetSettingBinary(const std::string& serviceName,
                                                 const char* section, const char* entry,
                                                 std::unique_ptr<uint8_t[]>& block,
                                                 uint32_t& count) {
    // Both outputs are reset first, so a failure leaves no old block with the caller and no count
    // that could be used with it.
    block.reset();
    count = 0;
    platform::SettingsKey key;
    platform::Status status =
        entry == nullptr ? NoName("entry") : OpenSectionKey(serviceName, section, false, &key);
    std::vector<uint8_t> data;
    if (status) {
        status = tree.QueryValue(key, entry, nullptr, &data);
    }
    if (!status) {
        return status;
    }
    // An empty stored value succeeds with count 0 and a block that is not null but holds no bytes.
    // The Status, not the count, tells it from a failure.
    count = static_cast<uint32_t>(data.size());
    block = std::make_unique<uint8_t[]>(data.size());
    // An empty vector may give a null data pointer, which memcpy must not be passed even for a
    // length of 0.
    if (!data.empty()) {
        std::memcpy(block.get(), data.data(), data.size());
    }
    return status;
}

platform::Status SettingsStore::DeleteSettingValue(const std::string& serviceName,
                                                   const char* section, const char* entry) {
    platform::SettingsKey key;
    // Opened in write mode because the key is about to be changed, so a missing section is created
    // on the way to the deletion.
    platform::Status status =
        entry == nullptr ? NoName("entry") : OpenSectionKey(serviceName, section, true, &key);
    if (!status) {
        return status;
    }
    return tree.DeleteValue(key, entry);
}
