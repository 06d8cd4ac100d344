#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_tree.h"
#include "platform/win32_error.h"

// A settings tree that passes every call on to another (the file tree or the
// registry), as the service's account would see it:
// - readOnly: the account may read its key but not write it (a service
//   installed with -U: under an account without write rights). Opening or
//   creating a key with any right beyond reading, and every change, is
//   refused with access denied, as the registry refuses it.
// - failures: a key or value of this name cannot be opened or read, with
//   this code (denied to the account, a damaged value, a failing disk).
class GuardedSettingsTree final : public platform::SettingsTree {
public:
    explicit GuardedSettingsTree(platform::SettingsTree& inner) : inner(inner) {}

    bool readOnly = true;
    std::map<std::string, uint32_t, std::less<>> failures;
    // Every access asked for by an open or create, in order.
    std::vector<uint32_t> accessAsked;

    platform::SettingsKey Root() override { return inner.Root(); }
    platform::Status OpenKey(const platform::SettingsKey& parent, std::string_view name,
                             uint32_t access, platform::SettingsKey* out) override {
        accessAsked.push_back(access);
        if (const uint32_t error = Refused(name, access))
            return platform::Status::FromReportedCode(error, "refused");
        return inner.OpenKey(parent, name, access, out);
    }
    platform::Status CreateKey(const platform::SettingsKey& parent, std::string_view name,
                               uint32_t access, platform::SettingsKey* out) override {
        accessAsked.push_back(access);
        if (const uint32_t error = Refused(name, access))
            return platform::Status::FromReportedCode(error, "refused");
        return inner.CreateKey(parent, name, access, out);
    }
    platform::Status DeleteKey(const platform::SettingsKey& parent,
                               std::string_view name) override {
        if (readOnly) return Denied();
        return inner.DeleteKey(parent, name);
    }
    platform::Status QueryValue(const platform::SettingsKey& key, std::string_view name,
                                uint32_t* type, std::vector<uint8_t>* data) override {
        if (const uint32_t error = Refused(name, platform::kKeyRead))
            return platform::Status::FromReportedCode(error, "refused");
        return inner.QueryValue(key, name, type, data);
    }
    platform::Status SetValue(const platform::SettingsKey& key, std::string_view name,
                              uint32_t type, const void* data, size_t size, bool flush) override {
        if (readOnly) return Denied();
        return inner.SetValue(key, name, type, data, size, flush);
    }
    platform::Status DeleteValue(const platform::SettingsKey& key, std::string_view name) override {
        if (readOnly) return Denied();
        return inner.DeleteValue(key, name);
    }

private:
    static platform::Status Denied() {
        return platform::Status::Failure(platform::ErrorKind::kAccessDenied, win32::kAccessDenied,
                                         "read-only account");
    }
    uint32_t Refused(std::string_view name, uint32_t access) const {
        if (const auto failure = failures.find(name); failure != failures.end())
            return failure->second;
        return readOnly && (access & ~platform::kKeyRead) != 0 ? win32::kAccessDenied : 0;
    }

    platform::SettingsTree& inner;
};
