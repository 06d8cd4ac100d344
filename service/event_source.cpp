// Event-source registration in the settings tree and in the journal's
// message catalog.
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/multi_string.h"
#include "platform/process.h"
#include "platform/win32_error.h"
#include "service/event_reporter.h"
#include "service/journal_catalog.h"

namespace {
constexpr uint32_t kEventKeyAccess =
    platform::kKeyRead | platform::kKeySetValue | platform::kKeyCreateSubKey;

// Opens (or, on a machine where the log was never used, creates) the log's
// key. A freshly made log key starts with an empty "Sources" list, as every
// log key on the original platform has one.
platform::Status OpenLogKey(platform::SettingsTree& tree, const std::string& logName, bool create,
                            platform::SettingsKey* out) {
    platform::SettingsKey eventLog;
    platform::Status status =
        create ? tree.CreateKey(tree.Root(), "EventLog", kEventKeyAccess, &eventLog)
               : tree.OpenKey(tree.Root(), "EventLog", kEventKeyAccess, &eventLog);
    if (!status) {
        return status;
    }
    status = tree.OpenKey(eventLog, logName, kEventKeyAccess, out);
    if (status.ReportedCode() == win32::kFileNotFound && create) {
        status = tree.CreateKey(eventLog, logName, kEventKeyAccess, out);
        if (status) {
            WriteMultiString(tree, *out, "Sources", {});
        }
    }
    return status;
}

// Rebuilds the journal's catalog database. A fixed program with fixed
// arguments, never a shell; a missing journalctl means no journal to update.
void UpdateCatalogDatabase(const std::string& journalctl) {
    if (journalctl.empty() || !platform::IsExecutable(journalctl)) {
        return;
    }
    platform::RunAndWait(journalctl, {"journalctl", "--update-catalog"});
}

void WriteCatalogs(const EventSourceSetup& setup, const std::string& source) {
    if (setup.catalogDir.empty()) {
        return;
    }
    if (!platform::MakeDirectories(setup.catalogDir).ok()) {
        return;
    }
    bool any = false;
    for (auto language : {platform::Language::English, platform::Language::German}) {
        any |= platform::WriteFileAtomically(CatalogPath(setup.catalogDir, source, language),
                                             BuildJournalCatalog(language, source))
                   .ok();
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
        any |= platform::RemoveFile(CatalogPath(setup.catalogDir, source, language)).ok();
    }
    if (any) {
        UpdateCatalogDatabase(setup.journalctl);
    }
}
}  // namespace

platform::Status InstallEventSource(const EventSourceSetup& setup, const std::string& logName,
                                    const std::string& sourceName, const std::string& messageFile,
                                    uint32_t typesSupported) {
    platform::SettingsTree& tree = *setup.settings;
    platform::SettingsKey logKey;
    if (platform::Status status = OpenLogKey(tree, logName, true, &logKey); !status) {
        return status.WithContext("open the log's key");
    }
    platform::SettingsKey sourceKey;
    if (platform::Status status = tree.CreateKey(logKey, sourceName, kEventKeyAccess, &sourceKey);
        !status) {
        return status.WithContext("create the source's key");
    }
    // The message file is stored with its terminating zero.
    platform::Status stored = tree.SetValue(sourceKey, "EventMessageFile", platform::kRegSz,
                                            messageFile.c_str(), messageFile.size() + 1, true);
    if (stored) {
        uint8_t types[4] = {
            static_cast<uint8_t>(typesSupported), static_cast<uint8_t>(typesSupported >> 8),
            static_cast<uint8_t>(typesSupported >> 16), static_cast<uint8_t>(typesSupported >> 24)};
        stored = tree.SetValue(sourceKey, "TypesSupported", platform::kRegDword, types,
                               sizeof types, true);
    }
    const platform::Status result = stored.WithContext("store the source's values");

    // Listing the source never changes the result; a missing "Sources" or
    // one of another type is left alone.
    std::vector<std::string> sources;
    if (ReadMultiString(tree, logKey, "Sources", sources).ok()) {
        bool listed = false;
        for (const auto& s : sources) {
            listed |= s == sourceName;
        }
        if (!listed) {
            sources.push_back(sourceName);
            WriteMultiString(tree, logKey, "Sources", sources);
        }
    }
    if (result.ok()) {
        WriteCatalogs(setup, sourceName);
    }
    return result;
}

platform::Status InstallEventSource(const EventSourceSetup& setup, const std::string& sourceName,
                                    const std::string& messageFile, uint32_t typesSupported) {
    return InstallEventSource(setup, "Application", sourceName, messageFile, typesSupported);
}

platform::Status RemoveEventSource(const EventSourceSetup& setup, const std::string& logName,
                                   const std::string& sourceName) {
    platform::SettingsTree& tree = *setup.settings;
    platform::SettingsKey logKey;
    platform::Status status = OpenLogKey(tree, logName, false, &logKey);
    if (status) {
        status = tree.DeleteKey(logKey, sourceName);
    }
    if (!status) return status.WithContext("remove the source's key");
    std::vector<std::string> sources;
    if (ReadMultiString(tree, logKey, "Sources", sources).ok()) {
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
    return {};
}

platform::Status RemoveEventSource(const EventSourceSetup& setup, const std::string& sourceName) {
    return RemoveEventSource(setup, "Application", sourceName);
}
