#pragma once

#include <functional>
#include <string>

#include "platform/settings_tree.h"

namespace platform {

// The settings tree on the file system. A key is a directory (mode 0755),
// a value a file (mode 0644) holding an 8-byte header, "OBV1" and the type
// as 32-bit little-endian, followed by the data. A value is replaced by
// writing a temporary file beside it and renaming it over the old one, so a
// crash at any moment leaves the old or the new value, never a torn one.
// With flush, the file and then the directory are synced before the call
// returns. A key and a value in the same key cannot share a name.
//
// Below the root every step goes by descriptor, one directory at a time and
// never through a link (openat/mkdirat with O_NOFOLLOW, fchmod, fchown,
// renameat and unlinkat in the key's own directory): root writes here into a
// tree the daemon's account owns, and a directory swapped for a link at any
// moment must not lead it outside.
class FileSettingsTree final : public SettingsTree {
public:
    explicit FileSettingsTree(std::string rootDir);

    // The tree's root: ORVELBRIDGE_STATE_DIR when set and not empty, else
    // /var/lib/orvelbridge.
    static std::string DefaultRoot();

    const std::string& RootDir() const { return rootDir; }

    SettingsKey Root() override;
    Status OpenKey(const SettingsKey& parent, std::string_view name, uint32_t access,
                   SettingsKey* out) override;
    Status CreateKey(const SettingsKey& parent, std::string_view name, uint32_t access,
                     SettingsKey* out) override;
    Status DeleteKey(const SettingsKey& parent, std::string_view name) override;
    Status QueryValue(const SettingsKey& key, std::string_view name, uint32_t* type,
                      std::vector<uint8_t>* data) override;
    Status SetValue(const SettingsKey& key, std::string_view name, uint32_t type, const void* data,
                    size_t size, bool flush) override;
    Status DeleteValue(const SettingsKey& key, std::string_view name) override;
    Status ListSubkeys(const SettingsKey& key, std::vector<std::string>& names) override;

    // Deletes a subkey with everything below it (the service's key at
    // uninstall); links inside are removed, never followed. kFileNotFound
    // when it does not exist.
    Status DeleteKeyTree(const SettingsKey& parent, std::string_view name);

    // Tests only: runs at each moment between two file-system steps where a
    // directory swapped for a link would matter (a key just made and not yet
    // given its mode and owner, a key about to take or lose a value, a key
    // about to be emptied), with that directory's path.
    void SetStepHookForTests(std::function<void(const std::string& dir)> hook) {
        stepHook = std::move(hook);
    }

    // True for a name that stays inside its key: not empty, not "." or "..",
    // no '/' and no NUL.
    static bool ValidName(std::string_view name);

private:
    std::string FullPath(const SettingsKey& key) const;
    void Step(const std::string& dir) const {
        if (stepHook) stepHook(dir);
    }
    std::string rootDir;
    std::function<void(const std::string&)> stepHook;
};

}  // namespace platform
