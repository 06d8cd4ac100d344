#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform {

// Value types, numbered as the registry numbers them.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

// Access rights a key is opened with, numbered as the registry numbers them.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;

// An opened key: its place below the tree's root and the rights it was
// opened with. Nothing is held open, so a key needs no closing; the rights
// decide what may be done through it (creating a missing subkey needs
// kKeyCreateSubKey, setting or deleting a value kKeySetValue).
struct SettingsKey {
    std::string path;  // components joined by '/', "" for the root
    uint32_t access = 0;
};

// A tree of keys and typed values (the program's registry). Every name
// handed in is one component: empty names, "." and "..", and names with a
// '/' or a NUL are refused with kInvalidName and never reach the file
// system. A failure's ReportedCode() is the registry's own number for it.
class SettingsTree {
public:
    virtual ~SettingsTree() = default;

    // The root key, with every right.
    virtual SettingsKey Root() = 0;

    // Opens an existing subkey (kFileNotFound when it is missing).
    virtual Status OpenKey(const SettingsKey& parent, std::string_view name, uint32_t access,
                           SettingsKey* out) = 0;
    // Opens a subkey, creating it when missing; creating needs the parent's
    // kKeyCreateSubKey right (else kAccessDenied).
    virtual Status CreateKey(const SettingsKey& parent, std::string_view name, uint32_t access,
                             SettingsKey* out) = 0;
    // Deletes a subkey with its values; fails with kAccessDenied when it has
    // subkeys of its own and with kFileNotFound when it does not exist.
    virtual Status DeleteKey(const SettingsKey& parent, std::string_view name) = 0;

    // Reads a value's type and its whole data.
    virtual Status QueryValue(const SettingsKey& key, std::string_view name, uint32_t* type,
                              std::vector<uint8_t>* data) = 0;
    // Replaces a value atomically: a reader sees the old or the new value,
    // never a mixture, even across a crash. With flush the value is on disk
    // when the call returns.
    virtual Status SetValue(const SettingsKey& key, std::string_view name, uint32_t type,
                            const void* data, size_t size, bool flush) = 0;
    virtual Status DeleteValue(const SettingsKey& key, std::string_view name) = 0;
    // The names of a key's subkeys, in no particular order; kCallNotImplemented
    // where the tree cannot list them.
    virtual Status ListSubkeys(const SettingsKey& key, std::vector<std::string>& names) {
        (void)key;
        names.clear();
        return Status::Failure(ErrorKind::kNotSupported, 120,  // ERROR_CALL_NOT_IMPLEMENTED
                               "this settings tree cannot list subkeys");
    }
};

}  // namespace platform
