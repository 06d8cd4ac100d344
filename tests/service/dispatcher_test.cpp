// The program under a stand-in service manager: the test binds the notify
// socket, starts orvelbridge with NOTIFY_SOCKET pointing at it, reads the
// status messages, talks to the group port and stops it with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/emulator.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string Program() {
    const char* dir = std::getenv("ORVEL_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/service/orvelbridge";
}

uint16_t FreePort() {
    uint16_t port = 0;
    loopback::Close(loopback::OccupyPort(port));
    return port;
}

// One run of the program with its notify socket and its standard error.
class ManagedRun {
public:
    ManagedRun(const std::string& stateDir, const std::string& simulator,
               std::vector<std::string> args, bool withNotifySocket = true,
               bool blockSigterm = false) {
        socketPath = stateDir + "/notify.sock";
        notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
        EXPECT_EQ(bind(notifyFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

        int pipeFds[2];
        EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        errFd = pipeFds[0];
        fcntl(errFd, F_SETFL, O_NONBLOCK);

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string v = *e;
            if (v.rfind("NOTIFY_SOCKET=", 0) != 0 && v.rfind("ORVELBRIDGE_", 0) != 0) env.push_back(v);
        }
        if (withNotifySocket) env.push_back("NOTIFY_SOCKET=" + socketPath);
        env.push_back("ORVELBRIDGE_STATE_DIR=" + stateDir + "/state");
        env.push_back("ORVELBRIDGE_SIMULATOR=" + simulator);
        env.push_back("ORVELBRIDGE_ECHO_EVENTS=1");
        env.push_back("LANG=C");
        std::vector<char*> envp;
        for (std::string& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);

        args.insert(args.begin(), Program());
        if (emulator::Active()) args.insert(args.begin(), emulator::Path());
        std::vector<char*> argv;
        for (std::string& v : args) argv.push_back(v.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t mask;
        sigemptyset(&mask);
        if (blockSigterm) sigaddset(&mask, SIGTERM);
        posix_spawnattr_setsigmask(&attributes, &mask);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
    }

    ~ManagedRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(notifyFd);
        close(errFd);
        unlink(socketPath.c_str());
    }

    // Waits for a status message containing `text`; every message seen is
    // kept in `messages`.
    bool WaitForMessage(const std::string& text, int timeoutMs = 10000) {
        for (const std::string& m : messages)
            if (m.find(text) != std::string::npos) return true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            pollfd p{notifyFd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char buffer[4096];
            const ssize_t n = recv(notifyFd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            messages.emplace_back(buffer, static_cast<size_t>(n));
            if (messages.back().find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Waits for the events echoed on standard error to contain `text`.
    bool WaitForEvent(const std::string& text, int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            ReadErr();
            if (err.find(text) != std::string::npos) return true;
            usleep(20000);
        } while (Clock::now() < deadline);
        return false;
    }

    // The exit status, or -1 when it did not end in time.
    int Wait(int timeoutMs = 15000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                ReadErr();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ReadErr();
            usleep(10000);
        }
        return -1;
    }

    void Signal(int sig) { kill(pid, sig); }

    std::vector<std::string> messages;
    std::string err;

private:
    void ReadErr() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(errFd, buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<size_t>(n));
    }

    std::string socketPath;
    int notifyFd = -1;
    int errFd = -1;
    pid_t pid = -1;
};

// A client of the group port: connects and reads whatever comes.
class Client {
public:
    explicit Client(uint16_t port) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            fd = loopback::Connect(port);
            if (fd >= 0) return;
            usleep(50000);
        }
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    bool Connected() const { return fd >= 0; }
    // Bytes that arrive within the time; empty when none.
    std::string Read(int timeoutMs) {
        std::string data;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) == 1) {
            char buffer[1024];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) data.assign(buffer, static_cast<size_t>(n));
        }
        return data;
    }

private:
    int fd = -1;
};

class DispatcherTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(DispatcherTest, ReportsReadyServesAClientAndStopsOnSigterm) {
    const uint16_t port = FreePort();
    ManagedRun run(dir.Path(), "demo", {"-port:" + std::to_string(port)});
    ASSERT_TRUE(run.WaitForMessage("READY=1")) << run.err;
    // Starting came first, with the manager's time-out extended.
    ASSERT_GE(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[0], "STATUS=Starting\nEXTEND_TIMEOUT_USEC=30000000");
    EXPECT_EQ(run.messages[1], "READY=1\nSTATUS=Running");

    Client client(port);
    ASSERT_TRUE(client.Connected());
    const std::string greeting = client.Read(5000);
    ASSERT_FALSE(greeting.empty());
    EXPECT_EQ(static_cast<unsigned char>(greeting[0]), 0xFE);  // a UECP frame
    EXPECT_TRUE(run.WaitForEvent("0x40000216"));               // client connected

    run.Signal(SIGTERM);
    EXPECT_TRUE(run.WaitForMessage("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=30000000"));
    EXPECT_EQ(run.Wait(), 0) << run.err;
    EXPECT_TRUE(run.WaitForMessage("STATUS=Stopped"));
    EXPECT_EQ(run.messages.back(), "STATUS=Stopped");
    // Life-cycle events in order: started, ..., stopped.
    const size_t started = run.err.find("0x40000200");
    const size_t stopped = run.err.find("0x40000203");
    ASSERT_NE(started, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(started, stopped);
}

TEST_F(DispatcherTest, ASigtermAtOnceAfterStartIsNotLost) {
    // Sent before the program could have blocked it (it waits pending in the
    // initial signal mask, as it would for a process that has not yet
    // reached main), and sent while the body is still starting: both stop
    // the run that follows at once.
    for (const bool pendingAtExec : {true, false}) {
        SCOPED_TRACE(pendingAtExec ? "pending at exec" : "while starting");
        ManagedRun run(dir.Path(), "demo", {"-port:" + std::to_string(FreePort())}, true,
                       pendingAtExec);
        if (!pendingAtExec) {
            ASSERT_TRUE(run.WaitForMessage("STATUS=Starting"));
        }
        run.Signal(SIGTERM);
        EXPECT_EQ(run.Wait(), 0) << run.err;
        EXPECT_TRUE(run.WaitForMessage("STATUS=Stopped", 1000));
        EXPECT_EQ(run.messages.back(), "STATUS=Stopped");
        EXPECT_NE(run.err.find("0x40000203"), std::string::npos) << run.err;
    }
}

TEST_F(DispatcherTest, DeviceRemovalAndArrivalReachTheConnection) {
    const uint16_t port = FreePort();
    ManagedRun run(dir.Path(), "demo,unplug=700,replug=700", {"-port:" + std::to_string(port)});
    ASSERT_TRUE(run.WaitForMessage("READY=1")) << run.err;
    Client client(port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(run.WaitForEvent("0x40000213")) << run.err;  // device opened
    // Unplugged, then plugged back: the removal and arrival events, and the
    // connection, which had closed the device, opens it again.
    ASSERT_TRUE(run.WaitForEvent("0x40000215")) << run.err;
    ASSERT_TRUE(run.WaitForEvent("0x40000214")) << run.err;
    const size_t arrival = run.err.find("0x40000214");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (run.err.find("0x40000213", arrival) == std::string::npos && Clock::now() < deadline)
        run.WaitForEvent("0x40000213", 100);
    EXPECT_NE(run.err.find("0x40000213", arrival), std::string::npos) << run.err;
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

TEST_F(DispatcherTest, WithoutANotifySocketTheDispatcherFailsWith1063) {
    ManagedRun run(dir.Path(), "demo", {}, false);
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_NE(run.err.find("1063"), std::string::npos) << run.err;
}

// Before, a switch the program does not know sent a shell command to the
// dispatcher, which failed with 1063 and a hint that did not name it.
TEST_F(DispatcherTest, AnUnknownSwitchFromAShellIsRefusedByNameAndNothingIsDone) {
    ManagedRun run(dir.Path(), "demo", {"-port:7000", "--verbose", "/Pasword:Secret"}, false);
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_NE(run.err.find("orvelbridge: unknown switches \"--verbose\", \"/Pasword:\""),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Secret"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("1063"), std::string::npos) << run.err;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path() + "/state", error))
        EXPECT_NE(entry.path().filename(), "ServerPort") << "the port was stored";
}

// The manager's start is as before: a unit that carries a switch of
// another version still runs.
TEST_F(DispatcherTest, UnderTheManagerAnUnknownSwitchIsIgnored) {
    const uint16_t port = FreePort();
    ManagedRun run(dir.Path(), "demo", {"-futureswitch", "-port:" + std::to_string(port)});
    ASSERT_TRUE(run.WaitForMessage("READY=1")) << run.err;
    Client client(port);
    ASSERT_TRUE(client.Connected());
    EXPECT_FALSE(client.Read(5000).empty());
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0) << run.err;
}

TEST_F(DispatcherTest, ForegroundEndsOnSigintWithTheStopEvent) {
    const uint16_t port = FreePort();
    ManagedRun run(dir.Path(), "demo", {"-debug", "-port:" + std::to_string(port)}, false);
    ASSERT_TRUE(run.WaitForEvent("0x40000200")) << run.err;
    Client client(port);
    ASSERT_TRUE(client.Connected());
    EXPECT_FALSE(client.Read(5000).empty());
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 0) << run.err;
    EXPECT_NE(run.err.find("information 0x40000203"), std::string::npos) << run.err;
    // No status reaches a manager in the foreground.
    EXPECT_FALSE(run.WaitForMessage("STATUS", 200));
}

}  // namespace
