// Event-source registration in the settings tree and in the journal's
// message catalog.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/last_error.h"
#include "platform/linux/file_settings_tree.h"
#include "platform/multi_string.h"
#include "platform/win32_error.h"
#include "service/event_reporter.h"
#include "service/journal_catalog.h"

namespace {
constexpr uint32_t kEventKeyAccess =
    platform::kKeyRead | platform::kKeySetValue | platform::kKeyCreateSubKey;

// Opens (or, on a machine where the log was never used, creates) the log's
// key. A freshly made log key starts with an empty "Sources" list, as every
// log key on the original platform has one.
uint32_t OpenLogKey(platform::SettingsTree& tree, const std::string& logName, bool create,
                    platform::SettingsKey* out) {
    platform::SettingsKey eventLog;
    uint32_t error = create ? tree.CreateKey(tree.Root(), "EventLog", kEventKeyAccess, &eventLog)
                            : tree.OpenKey(tree.Root(), "EventLog", kEventKeyAccess, &eventLog);
    if (error != 0) {
        return error;
    }
    error = tree.OpenKey(eventLog, logName, kEventKeyAccess, out);
    if (error == win32::kFileNotFound && create) {
        error = tree.CreateKey(eventLog, logName, kEventKeyAccess, out);
        if (error == 0) {
            WriteMultiString(tree, *out, "Sources", {});
        }
    }
    return error;
}

bool WriteFileAtomically(const std::string& path, const std::string& content) {
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0;
    const char* p = content.data();
    size_t left = content.size();
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
}

// Rebuilds the journal's catalog database. A fixed program with fixed
// arguments, never a shell; a missing journalctl means no journal to update.
void UpdateCatalogDatabase(const std::string& journalctl) {
    if (journalctl.empty() || access(journalctl.c_str(), X_OK) != 0) {
        return;
    }
    char arg0[] = "journalctl";
    char arg1[] = "--update-catalog";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, journalctl.c_str(), nullptr, nullptr, argv, envp) != 0) {
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Creates a directory and the parents it lacks, each 0755.
bool MakeDirectories(const std::string& dir) {
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void WriteCatalogs(const EventSourceSetup& setup, const std::string& source) {
    if (setup.catalogDir.empty()) {
        return;
    }
    if (!MakeDirectories(setup.catalogDir)) {
        return;
    }
    bool any = false;
    for (auto language : {platform::Language::English, platform::Language::German}) {
        any |= WriteFileAtomically(CatalogPath(setup.catalogDir, source, language),
                                   BuildJournalCatalog(language, source));
    }
    if (any) {
        UpdateCatalogDatabase(setup.journalctl);
    }
}

void RemoveCatalogs(const EventSourceSetup& setup, const std::string& source) {
    if (setup.catalogDir.empty()) {
        return;
    }
    bool any = false;
    for (auto language : {platform::Language::English, platform::Language::German}) {
        any |= unlink(CatalogPath(setup.catalogDir, source, language).c_str()) == 0;
    }
    if (any) {
        UpdateCatalogDatabase(setup.journalctl);
    }
}
}  // namespace

bool InstallEventSource(const EventSourceSetup& setup, const std::string& logName,
                        const std::string& sourceName, const std::string& messageFile,
                        uint32_t typesSupported) {
    platform::SettingsTree& tree = *setup.settings;
    platform::SettingsKey logKey;
    uint32_t error = OpenLogKey(tree, logName, true, &logKey);
    if (error != 0) {
        win32::SetLastError(error);
        return false;
    }
    platform::SettingsKey sourceKey;
    error = tree.CreateKey(logKey, sourceName, kEventKeyAccess, &sourceKey);
    if (error != 0) {
        win32::SetLastError(error);
        return false;
    }
    // The message file is stored with its terminating zero.
    error = tree.SetValue(sourceKey, "EventMessageFile", platform::kRegSz, messageFile.c_str(),
                          messageFile.size() + 1, true);
    if (error == 0) {
        uint8_t types[4] = {
            static_cast<uint8_t>(typesSupported), static_cast<uint8_t>(typesSupported >> 8),
            static_cast<uint8_t>(typesSupported >> 16), static_cast<uint8_t>(typesSupported >> 24)};
        error = tree.SetValue(sourceKey, "TypesSupported", platform::kRegDword, types, sizeof types,
                              true);
    }
    bool result = error == 0;
    if (!result) {
        win32::SetLastError(error);
    }

    // Listing the source never changes the result; a missing "Sources" or
    // one of another type is left alone.
    std::vector<std::string> sources;
    if (ReadMultiString(tree, logKey, "Sources", sources)) {
        bool listed = false;
        for (const auto& s : sources) {
            listed |= s == sourceName;
        }
        if (!listed) {
            sources.push_back(sourceName);
            WriteMultiString(tree, logKey, "Sources", sources);
        }
    }
    if (result) {
        WriteCatalogs(setup, sourceName);
    }
    return result;
}

bool InstallEventSource(const EventSourceSetup& setup, const std::string& sourceName,
                        const std::string& messageFile, uint32_t typesSupported) {
    return InstallEventSource(setup, "Application", sourceName, messageFile, typesSupported);
}

bool RemoveEventSource(const EventSourceSetup& setup, const std::string& logName,
                       const std::string& sourceName) {
    platform::SettingsTree& tree = *setup.settings;
    platform::SettingsKey logKey;
    uint32_t error = OpenLogKey(tree, logName, false, &logKey);
    if (error == 0) {
        error = tree.DeleteKey(logKey, sourceName);
    }
    if (error != 0) {
        win32::SetLastError(error);
        return false;
    }
    std::vector<std::string> sources;
    if (ReadMultiString(tree, logKey, "Sources", sources)) {
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            if (*it == sourceName) {
                sources.erase(it);
                WriteMultiString(tree, logKey, "Sources", sources);
                break;
            }
        }
    }
    // The name passed the tree's checks above, so it is one plain file name.
    RemoveCatalogs(setup, sourceName);
    return true;
}

bool RemoveEventSource(const EventSourceSetup& setup, const std::string& sourceName) {
    return RemoveEventSource(setup, "Application", sourceName);
}
