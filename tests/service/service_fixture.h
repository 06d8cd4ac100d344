/*
 * Gives service tests a ready platform made of in-memory recorders, a fake clock, a settings tree
 * in a scratch directory and two temporary files as output streams. Platform() hands out bare
 * pointers to the fixture's own members, so a service built from it must not outlive the test. A
 * test runs its service, then reads the streams through Out() and Err() and the recorded events
 * through the sink.
 */
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/file_settings_tree.h"
#include "service/nt_service.h"
#include "service/unit_service_registry.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_event_sink.h"
#include "tests/support/recording_service_manager.h"
#include "tests/support/recording_status_notifier.h"

// How a body ended, as a failed expectation shows it.
inline void PrintTo(const ServiceExit& end, std::ostream* os) {
    *os << "exit " << end.ExitCode() << " (service code " << end.ServiceCode() << ")";
}

// Everything a service object talks to, faked or in a scratch directory,
// and the two output streams kept in files the test reads back.
class ServiceFixture : public ::testing::Test {
protected:
    ServiceFixture() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/orvel-service-XXXXXX";
        dir = mkdtemp(pattern);
        tree = std::make_unique<platform::FileSettingsTree>(dir + "/state");
        out = std::tmpfile();
        err = std::tmpfile();
    }
    ~ServiceFixture() override {
        std::fclose(out);
        std::fclose(err);
        // FTW_DEPTH visits contents before their directory, so remove() finds it empty; FTW_PHYS
        // keeps the walk from following symbolic links out of it.
        nftw(dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
             16, FTW_DEPTH | FTW_PHYS);
    }

    ServicePlatform Platform(std::vector<std::string> args = {"/usr/sbin/orvelbridge"}) {
        ServicePlatform p;
        p.serviceManager = &manager;
        p.serviceRegistry = &registry;
        p.statusNotifier = &notifier;
        p.clock = &clock;
        p.eventSink = &sink;
        p.settings = tree.get();
        p.eventSourceSetup.settings = tree.get();
        p.eventSourceSetup.catalogDir = dir + "/catalog";
        p.eventSourceSetup.journalctl = "";
        // Copies args[0] before the next line moves args away.
        p.executablePath = args.empty() ? "/usr/sbin/orvelbridge" : args[0];
        p.arguments = std::move(args);
        p.out = out;
        p.err = err;
        return p;
    }

    // Rewinds first, so each call returns the whole text written so far.
    static std::string Read(std::FILE* f) {
        std::fflush(f);
        std::string text;
        std::rewind(f);
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        return text;
    }
    std::string Out() { return Read(out); }
    std::string Err() { return Read(err); }

    std::vector<uint32_t> EventIds() { return sink.EventIds(); }
    std::vector<std::string> EventStrings(size_t index) {
        const auto entries = sink.Entries();
        return index < entries.size() ? entries[index].entry.strings : std::vector<std::string>{};
    }

    std::string dir;
    RecordingServiceManager manager;
    RecordingStatusNotifier notifier;
    // A 32-bit tick count that starts here wraps to 0 after 4096 steps.
    FakeClock clock{0xFFFFF000u};
    // Built from manager and clock, so it must stay declared after them.
    UnitServiceRegistry registry{manager, clock, nullptr};
    RecordingEventSink sink;
    std::unique_ptr<platform::FileSettingsTree> tree;
    std::FILE* out;
    std::FILE* err;
};
