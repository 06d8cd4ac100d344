// Drives the event source against a real journal for the journald system
// test: installs and removes the source (settings tree and catalogs) and
// writes a fixed set of events in the language the locale picks.
//
//   eventlog-probe install | remove | report [--echo] | syslog
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/file_settings_tree.h"
#include "platform/linux/journal_event_sink.h"
#include "platform/language.h"
#include "service/event_reporter.h"

namespace {
constexpr const char* kSource = "Kelmont OrvelBridge";

int Fail(const char* what, const platform::Status& status = {}) {
    std::fprintf(stderr, "eventlog-probe: %s failed, error %u\n", what,
                 static_cast<unsigned>(status.ReportedCode()));
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: eventlog-probe install|remove|report [--echo]|syslog\n");
        return 2;
    }
    std::string action = argv[1];
    platform::FileSettingsTree tree(platform::FileSettingsTree::DefaultRoot());
    EventSourceSetup setup{&tree};

    if (action == "install") {
        const platform::Status installed =
            InstallEventSource(setup, "Application", kSource, "/usr/local/bin/eventlog-probe", 7);
        return installed.ok() ? 0 : Fail("InstallEventSource", installed);
    }
    if (action == "remove") {
        const platform::Status removed = RemoveEventSource(setup, "Application", kSource);
        return removed.ok() ? 0 : Fail("RemoveEventSource", removed);
    }

    // "syslog" points the sink at a journal socket that is not there, so
    // entries take the syslog path.
    platform::JournalEventSink sink(action == "syslog" ? "/nonexistent/journal-socket"
                                                       : "/run/systemd/journal/socket");
    CNTEventReporter reporter;
    reporter.SetSink(&sink);
    reporter.SetSourceName(kSource);
    reporter.SetLanguage(platform::LanguageFromEnvironment());
    if (argc > 2 && std::strcmp(argv[2], "--echo") == 0) {
        reporter.SetConsoleEcho(true);
    }
    if (action == "syslog") {
        return reporter.Report(4, 0x40000217, "192.0.2.7:50312") ? 0 : Fail("Report");
    }
    if (action != "report") {
        std::fprintf(stderr, "eventlog-probe: unknown action %s\n", action.c_str());
        return 2;
    }
    bool german = reporter.GetLanguage() == platform::Language::German;
    bool ok = reporter.Report(4, 0x40000212, german ? 7777u : 6666u, false);
    ok &= reporter.Report(4, 0x40000213);
    ok &= reporter.Report(1, 0xC000020E, "1", "1460, This operation returned because the timeout period expired.");
    ok &= reporter.Report(2, 0x40000210, "a warning");
    return ok ? 0 : Fail("Report");
}
