/*
 * Checks the simulated receiver from its text inputs up to the device it presents. Settings and
 * logs are parsed into a config and a source, these two feed a receiver model, and a simulated HID
 * backend built from the same pair offers open, read, feature and hotplug calls. The pacing test
 * hands the time in as an argument, so due times are checked to the microsecond without sleeping.
 * NextReport either fills a report or returns false and sets the time at which the next one is
 * due.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "sim/sim_hid.h"
#include "sim/sim_receiver.h"
#include "tests/support/watcher_wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

TEST(SimulatorSpec, KeysAndErrors) {
    struct Case {
        const char* spec;
        bool ok;
        sim::SimConfig expected;
    };
    // Starts from the default config with the source set, so a row names just the fields its spec
    // changes; the comparison below then also proves that the other fields kept their defaults.
    auto with = [](auto change) {
        sim::SimConfig c;
        c.source = "log.spy";
        change(c);
        return c;
    };
    // The first item is the source and the rest are key=value pairs. Option is read as hex with or
    // without 0x (ABCD gives 0xABCD), while report3 is decimal: 513 passes, 0x10 is refused, and
    // so is 65536, one more than 16 bits hold. The slowest speed accepted here is 0.001.
    const Case cases[] = {
        {"log.spy", true, with([](sim::SimConfig&) {})},
        {"log.spy,speed=1000,option=0x00010000,report3=513,status=0,loop=1,unplug=2000,replug=500,"
         "debug=1",
         true, with([](sim::SimConfig& c) {
             c.speed = 1000;
             c.option = 0x10000;
             c.report3 = 513;
             c.statusMs = 0;
             c.loop = true;
             c.unplugMs = 2000;
             c.replugMs = 500;
             c.debug = true;
         })},
        {"log.spy,option=ABCD,speed=0.5", true, with([](sim::SimConfig& c) {
             c.option = 0xABCD;
             c.speed = 0.5;
         })},
        {"log.spy,speed=0", true, with([](sim::SimConfig& c) { c.speed = 0; })},
        {"", false, {}},
        {",speed=1", false, {}},
        {"log.spy,speed", false, {}},
        {"log.spy,speed=", false, {}},
        {"log.spy,speed=-1", false, {}},
        {"log.spy,speed=nan", false, {}},
        {"log.spy,speed=2x", false, {}},
        // Paced so slowly that the schedule leaves the clock's range.
        {"log.spy,speed=1e-12", false, {}},
        {"log.spy,speed=0.0009", false, {}},
        {"log.spy,speed=0.001", true, with([](sim::SimConfig& c) { c.speed = 0.001; })},
        {"log.spy,option=0x123456789", false, {}},
        {"log.spy,option=0x", false, {}},
        {"log.spy,option=g", false, {}},
        {"log.spy,report3=65536", false, {}},
        {"log.spy,report3=0x10", false, {}},
        {"log.spy,status=-5", false, {}},
        {"log.spy,loop=yes", false, {}},
        {"log.spy,colour=red", false, {}},
        {"log.spy,,speed=1", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        sim::SimConfig config;
        std::string error;
        ASSERT_EQ(sim::ParseSpec(c.spec, config, error), c.ok) << error;
        // A refused spec must leave a message; what it leaves in config is not checked.
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(config.source, c.expected.source);
        EXPECT_EQ(config.speed, c.expected.speed);
        EXPECT_EQ(config.option, c.expected.option);
        EXPECT_EQ(config.report3, c.expected.report3);
        EXPECT_EQ(config.statusMs, c.expected.statusMs);
        EXPECT_EQ(config.loop, c.expected.loop);
        EXPECT_EQ(config.unplugMs, c.expected.unplugMs);
        EXPECT_EQ(config.replugMs, c.expected.replugMs);
        EXPECT_EQ(config.debug, c.expected.debug);
    }
}

// A group line becomes ten bytes: ID 1, four blocks high byte first, then two error bits per block
// with the first block lowest. A block written as dashes gives zero bytes and both its bits set:
// the first two missing give 0x03 | 0x0C = 0x0F, the last one missing gives 0xC0.
TEST(SimulatorSource, GroupLogsBecomeReportOne) {
    const char* spy =
        "<recorder=\"RDS Spy\" date=\"2019-05-04\" time=\"20-15-21\">\r\n"
        "D3A3 E555 6E4C D301 @2019/05/04 20:15:21.52\r\n"
        "---- ---- 1A6C 5357 @2019/05/04 20:15:21.62\r\n"
        "% a comment\r\n"
        "\r\n"
        "# another\n"
        "d3a3 8545 5e93 ----\n"
        "<recorder=\"RDS Spy\">\r\n";
    sim::Source source;
    std::string error;
    ASSERT_TRUE(sim::ParseSourceText(spy, source, error)) << error;
    ASSERT_EQ(source.reports.size(), 3u);
    EXPECT_EQ(source.reports[0].bytes,
              (Bytes{1, 0xD3, 0xA3, 0xE5, 0x55, 0x6E, 0x4C, 0xD3, 0x01, 0x00}));
    EXPECT_EQ(source.reports[1].bytes, (Bytes{1, 0, 0, 0, 0, 0x1A, 0x6C, 0x53, 0x57, 0x0F}));
    EXPECT_EQ(source.reports[2].bytes, (Bytes{1, 0xD3, 0xA3, 0x85, 0x45, 0x5E, 0x93, 0, 0, 0xC0}));
    // Offsets come from the position in the log, not from the @ times: these two groups are
    // stamped 100 ms apart but are placed one group interval apart.
    EXPECT_EQ(source.reports[1].offset, sim::kGroupInterval);
    EXPECT_EQ(source.period, sim::kGroupInterval * 3);

    // In order: a block missing, a block too short, one too long, a digit that is not hex, and two
    // texts without a single group, which count as errors too.
    for (const char* bad : {"D3A3 E555 6E4C\n", "D3A3 E555 6E4C D30\n", "D3A3 E555 6E4C D3011\n",
                            "D3A3 E5G5 6E4C D301\n", "<header only>\n", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sim::ParseSourceText(bad, source, error));
        EXPECT_FALSE(error.empty());
    }
    // One bad line fails the whole text even after a good group, and the message gives its number
    // counted from 1.
    EXPECT_TRUE(sim::ParseSourceText("D3A3 E555 6E4C D301\nbad line\n", source, error) == false &&
                error.find("line 2") != std::string::npos)
        << error;
}

// Just the E lines turn into reports. Their offsets count from the first event, so 1000.75 s
// becomes 250 ms, and the period ends one 250 ms gap after the last offset, which keeps a second
// pass from starting on top of the last report.
TEST(SimulatorSource, HidRecordings) {
    const char* recording =
        "# recorded\n"
        "D: 0\n"
        "R: 3 05 01 c0\n"
        "N: Orvel\n"
        "I: 3 1234 5678\n"
        "E: 1000.500000 10 01 d3 a3 e5 55 6e 4c d3 01 00\n"
        "E: 1000.750000 6 02 10 20 30 03 6b\n"
        "E: 1001.000000 2 07 ff\n";
    sim::Source source;
    std::string error;
    ASSERT_TRUE(sim::ParseSourceText(recording, source, error)) << error;
    ASSERT_EQ(source.reports.size(), 3u);
    EXPECT_EQ(source.reports[0].offset, 0us);
    EXPECT_EQ(source.reports[1].offset, 250000us);
    EXPECT_EQ(source.reports[2].offset, 500000us);
    EXPECT_EQ(source.reports[1].bytes, (Bytes{2, 0x10, 0x20, 0x30, 0x03, 0x6B}));
    EXPECT_EQ(source.period, 750000us);

    // The length must equal the number of bytes that follow and may not be 0, the time needs six
    // decimals, a byte has two digits, and a text without events is refused.
    for (const char* bad : {"E: 1.000000 3 01 02\n", "E: 1.000000 1 01 02\n", "E: 1.0 1 01\n",
                            "E: 1.000000 0\n", "E: 1.000000 5000 01\n", "E: x.000000 1 01\n",
                            "N: only a name\n", "E: 1.000000 1 001\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sim::ParseSourceText(bad, source, error));
    }
}

TEST(SimulatorSource, DemoStationCarriesNameTextAndClock) {
    const sim::Source demo = sim::DemoStation();
    // The question marks stand for characters not yet received, so a segment the demo never sends
    // shows up in the comparison.
    std::string ps(8, '?');
    std::string rt(64, '?');
    bool clock = false;
    for (const sim::TimedReport& r : demo.reports) {
        ASSERT_EQ(r.bytes.size(), 10u);
        EXPECT_EQ(r.bytes[9], 0);  // no block errors
        // The top four bits of the second block give the group type, and its low bits say which
        // part of the text the group carries: in type 0, segment 3 fills ps[6] and ps[7]; in type
        // 2, segment 2 fills rt[8] to rt[11].
        const int type = r.bytes[3] >> 4;
        if (type == 0) {
            const int seg = r.bytes[4] & 3;
            ps[2 * seg] = static_cast<char>(r.bytes[7]);
            ps[2 * seg + 1] = static_cast<char>(r.bytes[8]);
        } else if (type == 2) {
            const int seg = r.bytes[4] & 15;
            for (int i = 0; i < 4; ++i) rt[4 * seg + i] = static_cast<char>(r.bytes[5 + i]);
        } else if (type == 4) {
            clock = r.clockTime;
        }
    }
    EXPECT_EQ(ps, "ORVEL FM");
    EXPECT_EQ(rt.substr(0, 11), "OrvelBridge");
    EXPECT_TRUE(clock);

    // The clock group carries today's date when it is sent.
    sim::SimConfig config;
    config.source = "demo";
    config.speed = 0;
    // With status reports off, the first report is already a group. The decoding below relies on
    // the demo starting with its clock group.
    config.statusMs = 0;
    sim::ReceiverModel model(config, demo);
    model.Start(sim::SimClock::now());
    Bytes report;
    auto next = sim::SimClock::now();
    ASSERT_TRUE(model.NextReport(sim::SimClock::now(), report, next));
    // The day number has 17 bits: the top two are the low bits of byte 4, the other 15 are the
    // third block without its lowest bit, which belongs to the hour.
    const uint32_t mjd =
        static_cast<uint32_t>((report[4] & 3) << 15 | (report[5] << 8 | report[6]) >> 1);
    const std::time_t now = std::time(nullptr);
    // 40587 is the Modified Julian Day of 1 January 1970. Midnight may pass between sending and
    // this reading, so one day of lag is allowed; a date in the future wraps the unsigned
    // difference and fails.
    const uint32_t today = static_cast<uint32_t>(40587 + now / 86400);
    EXPECT_LE(today - mjd, 1u);
    // ...and the time of day in UTC, offset 0.
    const std::tm utc = *std::gmtime(&now);
    // For 22:37 the low bit of byte 6 is 1, byte 7 is 0x69 and the top bits of byte 8 are 01: 16 +
    // 6 = 22 and 9 * 4 + 1 = 37.
    const int hour = (report[6] & 1) << 4 | report[7] >> 4;
    const int minute = (report[7] & 0xF) << 2 | report[8] >> 6;
    EXPECT_EQ(report[8] & 0x3F, 0);
    // Adding 1440 before the modulo carries the check over midnight: sent at 23:59 and compared at
    // 00:00 gives 0 - 1439 + 1440 = 1.
    EXPECT_LE((utc.tm_hour * 60 + utc.tm_min - (hour * 60 + minute) + 1440) % 1440, 1)
        << hour << ":" << minute << " sent at " << utc.tm_hour << ":" << utc.tm_min;
}

TEST(SimulatorModel, FeatureReports) {
    sim::SimConfig config;
    config.option = 0xCAFE0001;
    config.report3 = 0x0102;
    sim::ReceiverModel model(config, sim::DemoStation());

    Bytes r3 = {3};
    ASSERT_TRUE(model.GetFeature(r3));
    // The caller passes just the ID and gets the buffer back at full length, with the value low
    // byte first.
    EXPECT_EQ(r3, (Bytes{3, 0x02, 0x01}));
    // The two extra bytes are accepted and do not show up in the value read back.
    const Bytes set3 = {3, 0x34, 0x12, 0, 0};
    EXPECT_TRUE(model.SetFeature(set3.data(), set3.size()));
    r3 = {3};
    model.GetFeature(r3);
    EXPECT_EQ(r3, (Bytes{3, 0x34, 0x12}));

    // Report 10: a new mask each read, the same word beneath.
    uint8_t lastMask = 0;
    for (int i = 0; i < 3; ++i) {
        Bytes r10(16, 0);
        r10[0] = 10;
        ASSERT_TRUE(model.GetFeature(r10));
        const uint8_t m = r10[15];
        EXPECT_NE(m, lastMask);
        lastMask = m;
        // Bytes 11 to 14 hold the word low byte first, each XORed with the mask in byte 15. With
        // mask 0x5A, byte 11 would be 0x01 ^ 0x5A = 0x5B. As lastMask starts at 0, a zero mask on
        // the first read fails as well.
        const uint32_t word = static_cast<uint32_t>((r10[11] ^ m) | (r10[12] ^ m) << 8 |
                                                    (r10[13] ^ m) << 16 | (r10[14] ^ m) << 24);
        EXPECT_EQ(word, 0xCAFE0001u);
    }

    const Bytes flag = {6, 2};
    const Bytes byte12 = {12, 0x55, 0};
    const Bytes readOnly = {10, 1, 2};
    const Bytes unknown = {99, 1};
    EXPECT_TRUE(model.SetFeature(flag.data(), flag.size()));
    EXPECT_TRUE(model.SetFeature(byte12.data(), byte12.size()));
    EXPECT_FALSE(model.SetFeature(readOnly.data(), readOnly.size()));
    EXPECT_FALSE(model.SetFeature(unknown.data(), unknown.size()));
    Bytes r6 = {6};
    Bytes r12 = {12};
    Bytes r99 = {99};
    model.GetFeature(r6);
    model.GetFeature(r12);
    EXPECT_EQ(r6[1], 2);
    EXPECT_EQ(r12[1], 0x55);
    EXPECT_FALSE(model.GetFeature(r99));

    // Every write is logged, refused ones too.
    ASSERT_EQ(model.Writes().size(), 5u);
    // The log keeps the order of the calls, so index 0 is the write to report 3 and index 3 the
    // refused one to report 10.
    EXPECT_EQ(model.Writes()[0].bytes, set3);
    EXPECT_FALSE(model.Writes()[3].accepted);

    model.PowerOn();  // replugged: back to the initial values
    r3 = {3};
    model.GetFeature(r3);
    EXPECT_EQ(r3, (Bytes{3, 0x02, 0x01}));
}

TEST(SimulatorModel, PacingStatusAndLoop) {
    sim::Source source;
    std::string error;
    ASSERT_TRUE(sim::ParseGroupLog("0001 0000 0000 0000\n0002 0000 0000 0000\n", source, error));
    sim::SimConfig config;
    config.speed = 2;  // one group per 43.8 ms
    config.statusMs = 100;
    config.loop = true;
    sim::ReceiverModel model(config, source);
    // A made-up time; the model sees just the times passed to it.
    const auto t0 = sim::SimClock::time_point() + 1h;
    model.Start(t0);
    Bytes r;
    auto next = t0;
    // At the start: the first status, then the first group.
    ASSERT_TRUE(model.NextReport(t0, r, next));
    EXPECT_EQ(r[0], 2);
    ASSERT_TRUE(model.NextReport(t0, r, next));
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[2], 1);
    EXPECT_FALSE(model.NextReport(t0, r, next));
    EXPECT_EQ(next, t0 + 43800us);
    ASSERT_TRUE(model.NextReport(next, r, next));
    EXPECT_EQ(r[2], 2);
    // Looping: the third group is the first again, one period later.
    EXPECT_FALSE(model.NextReport(t0 + 87599us, r, next));
    ASSERT_TRUE(model.NextReport(t0 + 87600us, r, next));
    EXPECT_EQ(r[2], 1);
    // The status due at 100 ms comes before the fourth group at 3 * 43.8 = 131.4 ms, so next names
    // the status.
    ASSERT_FALSE(model.NextReport(t0 + 87600us, r, next));
    EXPECT_EQ(next, t0 + 100ms);

    // Without loop the groups end; status goes on and says so.
    config.loop = false;
    config.speed = 0;
    sim::ReceiverModel once(config, source);
    once.Start(t0);
    // At speed 0 both groups are due at t0. The loop also takes the first status, which is not
    // counted, and stops once nothing more is due.
    int groups = 0;
    while (once.NextReport(t0, r, next)) groups += r[0] == 1;
    EXPECT_EQ(groups, 2);
    ASSERT_TRUE(once.NextReport(t0 + 100ms, r, next));
    // Byte 2 is compared with itself, so it may have any value.
    EXPECT_EQ(r, (Bytes{2, 0, r[2], 0, 0x27, 0xBA}));
}

TEST(SimulatorBackend, ExclusiveOpenIdentifiersAndWatcher) {
    sim::SimConfig config;
    config.speed = 0;
    sim::SimulatedHid simulated(config, sim::DemoStation(), 0x1111, 0x2222);
    EXPECT_EQ(simulated.ListInterfaces(), std::vector<std::string>{sim::kSimulatorPath});
    EXPECT_EQ(simulated.OpenAndMatch(sim::kSimulatorPath, 0x1111, 0x2223), nullptr);
    EXPECT_EQ(simulated.OpenAndMatch("/dev/hidraw0", 0x1111, 0x2222), nullptr);
    auto held = simulated.OpenAndMatch(sim::kSimulatorPath, 0x1111, 0x2222);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(simulated.OpenAndMatch(sim::kSimulatorPath, 0x1111, 0x2222), nullptr);

    auto watcher = simulated.MakeWatcher();
    EXPECT_EQ(watcher->Fd(), -1);
    const platform::Status started = watcher->Start();
    ASSERT_TRUE(started.ok()) << started.ToString();
    EXPECT_STREQ(watcher->Source(), "simulator");
    simulated.Unplug();
    simulated.Replug();
    // A wait of 0 ms: both events must be queued by the time Unplug and Replug return.
    ASSERT_TRUE(WatcherReadable(*watcher, 0));
    hid::DeviceEvent event;
    ASSERT_TRUE(watcher->Next(event));
    EXPECT_EQ(event.type, hid::DeviceEventType::RemoveComplete);
    // Still readable while an event waits, however often it was looked at.
    EXPECT_TRUE(WatcherReadable(*watcher, 0));
    EXPECT_TRUE(WatcherReadable(*watcher, 0));
    ASSERT_TRUE(watcher->Next(event));
    EXPECT_EQ(event.type, hid::DeviceEventType::Arrival);
    EXPECT_FALSE(watcher->Next(event));
    EXPECT_FALSE(WatcherReadable(*watcher, 0));

    // The old interface died with the unplug; a new open works.
    uint8_t buffer[16] = {10};
    size_t got = 0;
    EXPECT_EQ(held->Read(buffer, sizeof buffer, 10, got).kind(), platform::ErrorKind::kClosed);
    // The buffer starts with 10, a report the model answers, so the refusal comes from the dead
    // interface.
    EXPECT_FALSE(held->GetFeature(buffer, sizeof buffer));
    auto fresh = simulated.OpenAndMatch(sim::kSimulatorPath, 0x1111, 0x2222);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->Read(buffer, sizeof buffer, 1000, got).kind(), platform::ErrorKind::kOk);
    held.reset();  // a dead interface going away does not free the new holder's lock
    EXPECT_EQ(simulated.OpenAndMatch(sim::kSimulatorPath, 0x1111, 0x2222), nullptr);
}

}  // namespace
