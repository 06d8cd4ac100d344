/*
 * Carries out settings operations as short registry sessions: build the full path, open the key,
 * do one thing, close it. A SettingsKey carries a path and the rights asked for, not a handle, so
 * a key deleted in between shows up as an error in the next operation. Creating a subkey and
 * setting or deleting a value reopen the key with the process's own rights, so the recorded rights
 * are compared by hand first.
 */
#include "platform/windows/registry_settings_tree.h"

#include <cstring>
#include <utility>

#include "platform/win32_error.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_status.h"

namespace platform::windows {
namespace {

// One opened registry key, closed on every path.
class RegKey {
public:
    RegKey() = default;
    ~RegKey() {
        if (key != nullptr) RegCloseKey(key);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    // Use it once per object: a second handle written here would replace the first without closing
    // it.
    HKEY* Out() { return &key; }
    HKEY Get() const { return key; }

private:
    HKEY key = nullptr;
};

bool IsString(uint32_t type) { return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz; }

// The root has an empty path, so its children get no leading slash: "" and "Services" give
// "Services", and "EventLog" below that gives "Services/EventLog".
std::string ChildPath(const SettingsKey& parent, std::string_view name) {
    return parent.path.empty() ? std::string(name) : parent.path + "/" + std::string(name);
}

Status InvalidName() {
    return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidName,
                           "not a valid key or value name");
}

// The key was opened without the right the step needs.
Status NoRight(const std::string& what) {
    return Status::Failure(ErrorKind::kAccessDenied, win32::kAccessDenied,
                           what + ": key opened without the right");
}

}  // namespace

RegistrySettingsTree::RegistrySettingsTree(std::wstring rootPath, HKEY hive)
    : rootPath(std::move(rootPath)), hive(hive) {}

// Keeps a name to one step below its parent. A backslash would let the registry walk several
// levels, and a NUL would cut the name short at c_str(), so another key or value would be touched.
// Refusing the empty name also puts a key's unnamed default value out of reach.
bool RegistrySettingsTree::ValidName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// rootPath must already use backslashes, as only the tail is rewritten. With the default root,
// "Services/EventLog" becomes SYSTEM\CurrentControlSet\Services\EventLog; an empty keyPath gives
// the root itself.
std::wstring RegistrySettingsTree::FullPath(const std::string& keyPath) const {
    std::wstring path = rootPath;
    if (!keyPath.empty()) {
        std::wstring tail = Widen(keyPath);
        for (auto& c : tail) {
            if (c == L'/') c = L'\\';
        }
        if (!path.empty()) path += L'\\';
        path += tail;
    }
    return path;
}

// Touches no registry, so a missing root is noticed only by the first real operation.
SettingsKey RegistrySettingsTree::Root() { return SettingsKey{"", kKeyRead | kKeyWrite}; }

Status RegistrySettingsTree::OpenKey(const SettingsKey& parent, std::string_view name,
                                     uint32_t access, SettingsKey* out) {
    if (!ValidName(name)) return InvalidName();
    const std::string what = "open key " + std::string(name);
    SettingsKey key{ChildPath(parent, name), access};
    RegKey opened;
    // Opened with the rights asked for, so that a caller without them
    // learns so now, as the registry itself answers.
    const LSTATUS r = RegOpenKeyExW(hive, FullPath(key.path).c_str(), 0, access, opened.Out());
    if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    *out = std::move(key);
    return Status::Ok();
}

Status RegistrySettingsTree::CreateKey(const SettingsKey& parent, std::string_view name,
                                       uint32_t access, SettingsKey* out) {
    if (!ValidName(name)) return InvalidName();
    const std::string what = "create key " + std::string(name);
    // An existing key is simply opened. Only "not found" goes on to creation; success and other
    // errors, such as denied access, are returned as they are.
    if (Status status = OpenKey(parent, name, access, out);
        status.ReportedCode() != win32::kFileNotFound) {
        return status;
    }
    // The handle below is opened anew and knows nothing of the rights recorded for the parent, so
    // they are checked here.
    if ((parent.access & kKeyCreateSubKey) == 0) return NoRight(what);
    RegKey parentKey;
    // The child is made by its single name under an opened parent: given the whole path,
    // RegCreateKeyExW would also create missing parents, whereas here a missing parent is an
    // error.
    LSTATUS r = RegOpenKeyExW(hive, FullPath(parent.path).c_str(), 0, KEY_CREATE_SUB_KEY,
                              parentKey.Out());
    if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    RegKey created;
    r = RegCreateKeyExW(parentKey.Get(), Widen(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        access, nullptr, created.Out(), nullptr);
    if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    *out = SettingsKey{ChildPath(parent, name), access};
    return Status::Ok();
}

Status RegistrySettingsTree::DeleteKey(const SettingsKey& parent, std::string_view name) {
    if (!ValidName(name)) return InvalidName();
    const std::string what = "delete key " + std::string(name);
    RegKey parentKey;
    // KEY_READ is enough: the registry checks the right to delete on the key being deleted, not on
    // this handle.
    LSTATUS r = RegOpenKeyExW(hive, FullPath(parent.path).c_str(), 0, KEY_READ, parentKey.Out());
    if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    // RegDeleteKeyW refuses a key with subkeys (access denied), as the tree
    // promises; values go with the key.
    return FromWin32(static_cast<uint32_t>(RegDeleteKeyW(parentKey.Get(), Widen(name).c_str())),
                     what);
}

Status RegistrySettingsTree::QueryValue(const SettingsKey& key, std::string_view name,
                                        uint32_t* type, std::vector<uint8_t>* data) {
    if (!ValidName(name)) return InvalidName();
    const std::string what = "read value " + std::string(name);
    RegKey opened;
    LSTATUS r = RegOpenKeyExW(hive, FullPath(key.path).c_str(), 0, KEY_QUERY_VALUE, opened.Out());
    if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    const std::wstring valueName = Widen(name);
    std::vector<uint8_t> raw;
    DWORD valueType = REG_NONE;
    // Asks for the size, then for the data, until the data fits. The type is taken again with the
    // data, so the two belong together.
    for (;;) {
        DWORD size = 0;
        r = RegQueryValueExW(opened.Get(), valueName.c_str(), nullptr, &valueType, nullptr, &size);
        if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
        raw.assign(size, 0);
        r = RegQueryValueExW(opened.Get(), valueName.c_str(), nullptr, &valueType, raw.data(), &size);
        // A writer between the two calls may have grown the value.
        if (r == ERROR_MORE_DATA) continue;
        if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
        raw.resize(size);
        break;
    }
    if (IsString(valueType)) {
        // The registry counts bytes: 10 bytes make 5 UTF-16 units, and an odd last byte is
        // dropped.
        std::wstring wide(raw.size() / sizeof(wchar_t), L'\0');
        if (!wide.empty()) std::memcpy(wide.data(), raw.data(), wide.size() * sizeof(wchar_t));
        const std::string narrow = Narrow(wide);
        raw.assign(narrow.begin(), narrow.end());
    }
    // Both results are optional and are written only now, so a failed read leaves the caller's
    // variables alone.
    if (type != nullptr) *type = valueType;
    if (data != nullptr) *data = std::move(raw);
    return Status::Ok();
}

Status RegistrySettingsTree::SetValue(const SettingsKey& key, std::string_view name, uint32_t type,
                                      const void* data, size_t size, bool flush) {
    if (!ValidName(name)) return InvalidName();
    const std::string what = "write value " + std::string(name);
    if ((key.access & kKeySetValue) == 0) return NoRight(what);
    std::wstring wide;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // Text changes its byte count: "ab" with its NUL is 3 bytes in and 6 bytes out. No NUL is
    // added, so the caller must include it. `wide` has to outlive the write, as `bytes` points
    // into it.
    if (IsString(type) && size != 0) {
        wide = Widen(std::string_view(static_cast<const char*>(data), size));
        bytes = reinterpret_cast<const BYTE*>(wide.data());
        size = wide.size() * sizeof(wchar_t);
    }
    // Checked after the conversion, which can double the size; the cast to DWORD below would
    // silently cut a larger number.
    if (size > MAXDWORD) {
        return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                               what + ": too large");
    }
    RegKey opened;
    LSTATUS r = RegOpenKeyExW(hive, FullPath(key.path).c_str(), 0, KEY_SET_VALUE, opened.Out());
    if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    r = RegSetValueExW(opened.Get(), Widen(name).c_str(), 0, type, bytes, static_cast<DWORD>(size));
    if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    if (flush) {
        r = RegFlushKey(opened.Get());
        if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    }
    return Status::Ok();
}

Status RegistrySettingsTree::DeleteValue(const SettingsKey& key, std::string_view name) {
    if (!ValidName(name)) return InvalidName();
    const std::string what = "delete value " + std::string(name);
    if ((key.access & kKeySetValue) == 0) return NoRight(what);
    RegKey opened;
    const LSTATUS r = RegOpenKeyExW(hive, FullPath(key.path).c_str(), 0, KEY_SET_VALUE, opened.Out());
    if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    return FromWin32(static_cast<uint32_t>(RegDeleteValueW(opened.Get(), Widen(name).c_str())),
                     what);
}

Status RegistrySettingsTree::ListSubkeys(const SettingsKey& key, std::vector<std::string>& names) {
    // Emptied first, so old names never mix with new ones; an error partway leaves the names found
    // until then.
    names.clear();
    const std::string what = "list key " + key.path;
    RegKey opened;
    LSTATUS r = RegOpenKeyExW(hive, FullPath(key.path).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, opened.Out());
    if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];  // a key name has at most 255 characters
        // Set again on each round because the call overwrites it: 256 goes in, counting the NUL,
        // and for "Parameters" 10 comes out, without it.
        DWORD length = 256;
        r = RegEnumKeyExW(opened.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) return Status::Ok();
        if (r != ERROR_SUCCESS) return FromWin32(static_cast<uint32_t>(r), what);
        names.push_back(Narrow(std::wstring(name, length)));
    }
}

}  // namespace platform::windows
