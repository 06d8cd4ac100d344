/*
 * Prints a unit's state for a person to read, in German or English. It asks the service manager
 * for the load state, the active state and the status text in that order, and the first error
 * stops the queries. An error is printed to the same stream as the normal output and its code
 * returned. Once the state has been printed the result is 0, even for a stopped or failed unit.
 */
#include "service/status_command.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace {

struct StateName {
    const char* state;
    const char* english;
    const char* german;
};

// Maps the manager's state words to those shown; a reloading unit counts as running.
const StateName kStates[] = {
    {"active", "running", "läuft"},
    {"reloading", "running", "läuft"},
    {"inactive", "stopped", "angehalten"},
    {"failed", "failed", "fehlgeschlagen"},
    {"activating", "starting", "startet"},
    {"deactivating", "stopping", "wird angehalten"},
};

}  // namespace

uint32_t ShowServiceStatus(ServiceManager& manager, const std::string& unit, const std::string& displayName,
                           platform::Language language, std::FILE* out) {
    const bool german = language == platform::Language::German;
    std::shared_ptr<ServiceManagerConnection> connection;
    uint32_t error = manager.Open(connection).ReportedCode();
    std::string load, active, text;
    if (connection && error == 0)
        error = connection->GetProperty(unit, "LoadState", load).ReportedCode();
    // Any load state but "loaded" counts as not installed, so a masked unit is reported with 1060
    // too.
    if (error == 0 && load != "loaded") error = 1060;
    if (error == 0) error = connection->GetProperty(unit, "ActiveState", active).ReportedCode();
    if (error == 0) error = connection->GetProperty(unit, "StatusText", text).ReportedCode();
    if (error != 0) {
        if (error == 1060)
            std::fprintf(out, german ? "%s ist nicht installiert (1060).\n" : "%s is not installed (1060).\n",
                         displayName.c_str());
        else
            std::fprintf(out,
                         german ? "Der Zustand von %s ist nicht zu erfahren, Fehler: %u.\n"
                                : "Cannot query the state of %s, Error: %u.\n",
                         displayName.c_str(), error);
        return error;
    }
    // Starts as the manager's own word, so a state the table lacks is shown untranslated.
    std::string state = active;
    for (const StateName& s : kStates) {
        if (active == s.state) state = german ? s.german : s.english;
    }
    std::string line = displayName + ": " + state;
    // The text of a running service is its live line; a stopped one keeps
    // its last words ("Stopped"), which say nothing the state does not.
    std::vector<std::string> alarms;
    if (!text.empty() && (active == "active" || active == "reloading")) {
        // The active alarms close the live line; each gets a line of its own.
        for (const char* head : {"; alarms: ", "; Alarme: "}) {
            // Both wordings are looked for whatever `language` is, and the first one found ends
            // the search.
            const size_t at = text.find(head);
            if (at == std::string::npos) continue;
            // Copied before `text` is cut: "Port 80; alarms: disk, fan" leaves "Port 80" in `text`
            // and "disk, fan" here.
            std::string list = text.substr(at + std::char_traits<char>::length(head));
            text.resize(at);
            // For "disk, fan" the comma at 4 yields "disk" and moves `from` to 6; no further comma
            // is found, so the rest, "fan", is the last alarm.
            for (size_t from = 0; from <= list.size();) {
                const size_t comma = list.find(", ", from);
                alarms.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                if (comma == std::string::npos) break;
                from = comma + 2;
            }
            break;
        }
        line += ": " + text;
    }
    std::fprintf(out, "%s\n", line.c_str());
    for (const std::string& alarm : alarms)
        std::fprintf(out, german ? "  Alarm: %s\n" : "  alarm: %s\n", alarm.c_str());
    return 0;
}
