// End to end: the simulated receiver replays a group log as fast as the
// reader takes it, and a client compares what arrives with the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/sim_hid.h"
#include "sim/sim_receiver.h"
#include "server/uecp_server_thread.h"

#include "device/orvel_device.h"
#include "tests/support/loopback.h"
#include "tools/uecp-monitor/group_port_client.h"

namespace {

namespace fs = std::filesystem;
using Record = std::vector<unsigned char>;  // 9 bytes: blocks A-D, error flags

struct Replay {
    std::vector<Record> logged;    // every group of the log, in order
    std::vector<Record> received;  // every group message, as a record
    bool sawOpening = false;
    int others = 0;                // anything else that arrived
};

// Replays the log in the given group form and collects until the log has
// been sent (or nothing arrived for 3 s).
Replay ReplayLog(const std::string& path, bool longForm) {
    Replay r;
    sim::SimConfig config;
    std::string error;
    EXPECT_TRUE(sim::ParseSpec(path + ",speed=0,status=0" + (longForm ? ",option=0x00010000" : ""), config, error))
        << error;
    sim::Source source;
    EXPECT_TRUE(sim::LoadSource(config, source, error)) << error;
    for (const auto& report : source.reports)
        if (!report.bytes.empty() && report.bytes[0] == 1 && report.bytes.size() >= 10)
            r.logged.emplace_back(report.bytes.begin() + 1, report.bytes.begin() + 10);

    size_t expected = 0;
    for (const Record& g : r.logged)
        if (longForm || g[8] == 0) ++expected;

    sim::SimulatedHid hid(config, source);
    MonotonicClock clock;
    OrvelDevice device(hid);
    UecpServerThread server(clock, device);
    server.Start(0, nullptr);
    EXPECT_TRUE(loopback::WaitFor([&] { return server.ListeningPort() != 0; }));

    uecpclient::Connection client;
    EXPECT_TRUE(client.Connect("127.0.0.1", server.ListeningPort(), error)) << error;
    uecpclient::Message m;
    while (r.received.size() < expected &&
           client.Read(m, 3000) == uecpclient::Connection::ReadResult::Message) {
        if (m.kind == uecpclient::Kind::Opening && r.received.empty() && !r.sawOpening) {
            r.sawOpening = true;
        } else if (m.kind == uecpclient::Kind::Group && m.longForm == longForm) {
            Record g;
            for (uint16_t b : m.blocks) g.push_back(static_cast<unsigned char>(b >> 8)), g.push_back(b & 0xFF);
            g.push_back(m.errors);
            r.received.push_back(g);
        } else {
            ++r.others;
        }
    }
    // Nothing more may follow the last group of the log.
    EXPECT_EQ(client.Read(m, 200), uecpclient::Connection::ReadResult::Timeout);
    server.Stop();
    return r;
}

void ExpectShortForm(const Replay& r) {
    std::vector<Record> clean;
    for (const Record& g : r.logged)
        if (g[8] == 0) clean.push_back(g);
    ASSERT_FALSE(clean.empty());
    EXPECT_TRUE(r.sawOpening);
    EXPECT_EQ(r.others, 0);
    // Every clean group once, in order, byte for byte, and no other.
    ASSERT_EQ(r.received.size(), clean.size());
    for (size_t i = 0; i < clean.size(); ++i) ASSERT_EQ(r.received[i], clean[i]) << "group " << i;
}

void ExpectLongForm(const Replay& r) {
    ASSERT_FALSE(r.logged.empty());
    EXPECT_TRUE(r.sawOpening);
    EXPECT_EQ(r.others, 0);
    ASSERT_EQ(r.received.size(), r.logged.size());
    for (size_t i = 0; i < r.logged.size(); ++i) ASSERT_EQ(r.received[i], r.logged[i]) << "group " << i;
}

std::vector<std::string> OwnLogs() {
    const char* src = std::getenv("ORVEL_SOURCE_DIR");
    const std::string dir = std::string(src ? src : ".") + "/tests/server/data/";
    return {dir + "mixed.spy", dir + "plain.txt"};
}

TEST(GroupReplay, ShortFormCarriesEveryCleanGroupOnce) {
    for (const auto& log : OwnLogs()) {
        SCOPED_TRACE(log);
        ExpectShortForm(ReplayLog(log, false));
    }
}

TEST(GroupReplay, LongFormCarriesEveryGroupWithItsErrors) {
    for (const auto& log : OwnLogs()) {
        SCOPED_TRACE(log);
        const Replay r = ReplayLog(log, true);
        ExpectLongForm(r);
        // A block the log lost arrives marked, never as clean zeros.
        bool sawLost = false;
        for (const Record& g : r.received) sawLost |= g[8] != 0;
        EXPECT_TRUE(sawLost);
    }
}

// Real broadcast logs (tests/data/rds; ORVEL_RDS_LOG_DIR names another folder
// of them).
TEST(GroupReplay, RealLogs) {
    const char* src = std::getenv("ORVEL_SOURCE_DIR");
    const char* own = std::getenv("ORVEL_RDS_LOG_DIR");
    const fs::path dir = own ? fs::path(own) : fs::path(src ? src : ".") / "tests" / "data" / "rds";
    std::error_code ec;
    ASSERT_TRUE(fs::is_directory(dir, ec)) << "no logs at " << dir;
    int tried = 0;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".spy") continue;
        SCOPED_TRACE(entry.path().string());
        ExpectShortForm(ReplayLog(entry.path().string(), false));
        ExpectLongForm(ReplayLog(entry.path().string(), true));
        ++tried;
    }
    EXPECT_GT(tried, 0) << "no .spy logs in " << dir;
}

}  // namespace
