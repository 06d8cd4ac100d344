// The uecp-monitor program against a running bridge.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "server/uecp_server_thread.h"

#include "device/orvel_device.h"
#include "tests/server/scripted_receiver.h"
#include "tests/support/emulator.h"
#include "tests/support/loopback.h"

namespace {

// An exitCode of -1 means the program did not exit normally, for instance because a signal ended
// it.
struct MonitorRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs the monitor with the given arguments (the shell quotes them), under
// wrapper when one is given.
MonitorRun Monitor(const std::string& args, const std::string& wrapper = "") {
    const char* bin = std::getenv("ORVEL_BINARY_DIR");
    const std::string exe = std::string(bin ? bin : ".") + "/tools/uecp-monitor/uecp-monitor";
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/uecp-monitor-test.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    // The wrapper comes first and the emulator second, so a wrapper such as timeout controls the
    // emulator and the monitor together.
    const std::string prefix =
        (wrapper.empty() ? "" : wrapper + " ") + (emulator::Active() ? emulator::Path() + " " : "");
    const std::string cmd = prefix + exe + " " + args + " >" + out + " 2>" + err;
    MonitorRun r;
    // system blocks until the command ends and returns a wait status, not the exit code, so it has
    // to be unpacked. Tests that must act while the monitor runs do so from another thread.
    const int status = std::system(cmd.c_str());
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    // rmdir removes only an empty directory, so both files have to go first.
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);
    return r;
}

// OccupyPort sets port and returns a descriptor. Closing that leaves a port number with no
// listener behind it, which serves both the refused connection test and the bridge that Served
// starts.
uint16_t FreePort() {
    uint16_t port = 0;
    close(loopback::OccupyPort(port));
    return port;
}

TEST(UecpMonitor, SaysWhyItCannotConnect) {
    const uint16_t port = FreePort();
    const MonitorRun r = Monitor("127.0.0.1 " + std::to_string(port));
    // A failed connection ends with 2, whereas bad arguments end with 64 in the next test.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "uecp-monitor: cannot connect to 127.0.0.1 port " + std::to_string(port) +
                         ": Connection refused\n");
}

TEST(UecpMonitor, RefusesBadCommandsAndArguments) {
    const struct {
        const char* args;
        const char* firstLine;
    } cases[] = {
        {"--send 'write3 x'", "uecp-monitor: --send: write3 takes one value from 0 to 4294967295"},
        {"--send reboot", "uecp-monitor: --send: unknown command 'reboot' (write3, write12-6, request56, request60, raw)"},
        {"127.0.0.1 70000", "uecp-monitor: the port must be a number from 1 to 65535"},
        {"--count 0", "uecp-monitor: --count takes a number above 0"},
        {"--frobnicate", "uecp-monitor: unknown option --frobnicate"},
        {"--decode --hex", "uecp-monitor: --decode and --hex cannot be combined"},
    };
    // No bridge is started here. Just the first line of stderr is compared, so text printed after
    // it may change freely.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const MonitorRun r = Monitor(c.args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    }
}

// The order of the members matters: the device refers to the receiver, and the server to the clock
// and the device. Members are built in this order and destroyed in reverse, so the server never
// outlives what it uses.
struct Served {
    ScriptedReceiver receiver;
    MonotonicClock clock;
    OrvelDevice device{receiver};
    UecpServerThread server{clock, device};
    uint16_t port = FreePort();
    Served() {
        server.Start(port, nullptr);
        // Waiting for the listening port keeps a test from starting the monitor before the bridge
        // can accept it.
        EXPECT_TRUE(loopback::WaitFor([&] { return server.ListeningPort() == port; }));
    }
    ~Served() { server.Stop(); }
};

TEST(UecpMonitor, SendsCommandsAndPrintsTheReplies) {
    Served s;
    s.receiver.SetReport3(875);
    // The monitor numbers its three commands 1 to 3, and the acks name those numbers, while the
    // leading SQC is the bridge's own counter. --count 5 covers the opening message, an ack and a
    // reply for request56, and one ack for each of the other two commands.
    const MonitorRun r = Monitor("--count 5 --send request56 --send 'write3 12345' --send request60 127.0.0.1 " +
                          std::to_string(s.port));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "SQC 1 opening option 0x00000000 (short groups)\n"
              "SQC 2 ack SQC 1\n"
              "SQC 3 reply 0x55 00 0B 02 value 0x0082\n"
              "SQC 4 ack SQC 2\n"
              "SQC 5 ack SQC 3\n");
}

TEST(UecpMonitor, HexPrintsAGroupLog) {
    Served s;
    // This option word selects long groups, the form that carries the error bits the dashes below
    // depend on.
    s.receiver.SetOptionWord(0x00010000);
    // Monitor blocks this thread, so the groups come from a second one. It waits for an open
    // interface, which shows that the monitor is connected; groups pushed earlier could be missed.
    std::thread feeder([&] {
        ASSERT_TRUE(loopback::WaitFor([&] { return s.receiver.OpenInterfaces() == 1; }));
        s.receiver.PushGroup(0xD3A3, 0x2408, 0xE0CD, 0x2020);
        // 0x30 sets both error bits of the third block, which therefore prints as dashes and not
        // as 0000.
        s.receiver.PushGroup(0xD3A3, 0x2409, 0x0000, 0x4F52, 0x30);
    });
    const MonitorRun r = Monitor("--hex --count 3 127.0.0.1 " + std::to_string(s.port));
    // The feeder uses s by reference, so it must be finished before s goes out of scope.
    feeder.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "% SQC 1 opening option 0x00010000 (long groups)\n"
              "D3A3 2408 E0CD 2020\n"
              "D3A3 2409 ---- 4F52\n");
}

TEST(UecpMonitor, DecodesOneLinePerChangeWhenNotATerminal) {
    Served s;
    s.receiver.SetOptionWord(0x00010000);
    std::thread feeder([&] {
        ASSERT_TRUE(loopback::WaitFor([&] { return s.receiver.OpenInterfaces() == 1; }));
        // Each word is two characters of the name, carried in the last block of its group. The
        // name is printed once, after segment 3 completes it.
        const uint16_t ps[4] = {0x4F52, 0x5645, 0x4C20, 0x464D};  // "ORVEL FM"
        for (uint16_t seg = 0; seg < 4; ++seg) s.receiver.PushGroup(0xD0B7, 0x0540 | seg, 0xE0CD, ps[seg]);
        // 0x48 0x69 0x21 spell the text and 0x0D ends it, so one segment is enough for a complete
        // RT line.
        s.receiver.PushGroup(0xD0B7, 0x2540, 0x4869, 0x210D);       // RadioText "Hi!" and its end
        s.receiver.PushGroup(0xD0B7, 0x2541, 0x0000, 0x0000, 0x30);  // block D lost
    });
    // The count is in messages, not printed lines: the opening message plus six groups make 7. One
    // errored group in six gives the 16.7%.
    const MonitorRun r = Monitor("--decode --count 7 127.0.0.1 " + std::to_string(s.port));
    feeder.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "PI  D0B7\n"
              "PTY 10 Pop Music (RBDS: Country)\n"
              "TP  1  TA 0\n"
              "PS  \"ORVEL FM\"\n"
              "RT  A \"Hi!\"\n"
              "Groups 6: 0A 4 2A 2\n"
              "Block errors in 16.7% of groups (1 of 6)\n");
}

// timeout sends the interrupt after three seconds. Without --preserve-status it would return its
// own 124 in place of the monitor's exit code, and the check for 0 would fail.
TEST(UecpMonitor, CtrlCEndsWithTheLastPicture) {
    Served s;
    s.receiver.SetOptionWord(0x00010000);
    std::thread feeder([&] {
        ASSERT_TRUE(loopback::WaitFor([&] { return s.receiver.OpenInterfaces() == 1; }));
        s.receiver.PushGroup(0xD0B7, 0x0540, 0xE0CD, 0x4F52);
    });
    // No count or duration: only the interrupt ends it, with status 0 and
    // the totals that --decode prints on every way out.
    const MonitorRun r = Monitor("--decode 127.0.0.1 " + std::to_string(s.port),
                                 "timeout --preserve-status -s INT 3");
    feeder.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("PI  D0B7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Groups 1: 0A 1\n"), std::string::npos) << r.out;
}

// The count of 2 spans both connections. SQC is 1 each time because numbering starts again with
// the restarted server.
TEST(UecpMonitor, ReconnectsWhenAsked) {
    Served s;
    std::thread restarter([&] {
        // Once the monitor has had its first opening message, drop it and
        // come back on the same port.
        ASSERT_TRUE(loopback::WaitFor([&] { return s.receiver.OpenInterfaces() == 1; }));
        // The pause gives the monitor time to receive and print the first opening message before
        // the connection drops.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.server.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The port must be the same one, since the monitor only knows the address it was given.
        s.server.Start(s.port, nullptr);
    });
    const MonitorRun r = Monitor("--reconnect --count 2 127.0.0.1 " + std::to_string(s.port));
    restarter.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "SQC 1 opening option 0x00000000 (short groups)\n"
              "SQC 1 opening option 0x00000000 (short groups)\n");
    // The notice goes to stderr, so stdout holds nothing but messages.
    EXPECT_NE(r.err.find("was closed"), std::string::npos) << r.err;
}

}  // namespace
