// Runs inside the test VM (a real kernel with uhid and hidraw): drives the
// hidraw backend, CHIDDevice, OrvelDevice and the udev watcher against
// orvel-sim devices that it starts and stops itself.
//
// ORVEL_SIM names the orvel-sim binary (default /bin/orvel-sim).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_device.h"
#include "device/orvel_device.h"
#include "device/report_descriptor.h"
#include "platform/linux/hidraw.h"
#include "sim/sim_receiver.h"
#include "tests/support/new_event.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
constexpr uint16_t kVid = kOrvelVendorId;
constexpr uint16_t kPid = kOrvelProductId;

// An empty variable counts as unset.
std::string SimBinary() {
    const char* p = std::getenv("ORVEL_SIM");
    return p != nullptr && *p != '\0' ? p : "/bin/orvel-sim";
}

// The temporary stream is closed at the end of its statement, so the text is in the file before
// the path is handed to a simulator. A later call with the same name overwrites the file.
std::string WriteLog(const std::string& name, const std::string& text) {
    const std::string path = "/tmp/" + name;
    std::ofstream(path) << text;
    return path;
}

// One orvel-sim process; its standard output is collected line by line.
class Sim {
public:
    // Starts the simulator with its output on a pipe and a thread that reads it. If the pipe
    // cannot be made, there is neither process nor thread: Stop() then does nothing and the waits
    // time out.
    explicit Sim(std::vector<std::string> args) {
        // Everything the child needs is made before fork: other threads may
        // hold the allocator's lock at that moment.
        std::vector<std::string> all = {SimBinary()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer into the strings of `all`, which must not change between here and
        // execv.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // With O_CLOEXEC both pipe ends close in the child at exec; the copy that dup2 puts on
        // descriptor 1 does not have the flag and stays open.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output
            // inherited from the parent, which must not run or be written twice.
            _exit(127);
        }
        // The parent has to give up its write end: as long as it were open, the reader would never
        // see end of file and Stop() would hang in join.
        close(out[1]);
        reader = std::thread([this, fd = out[0]] {
            std::string partial;
            char chunk[512];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) {
                // A read can end in the middle of a line, so the rest waits in `partial`:
                // "orvel-sim: clo" followed by "sed\n" yields one line. Text without a final
                // newline is never added to `lines`.
                partial.append(chunk, static_cast<size_t>(n));
                size_t eol;
                while ((eol = partial.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> hold(mutex);
                    lines.push_back(partial.substr(0, eol));
                    partial.erase(0, eol + 1);
                    changed.notify_all();
                }
            }
            close(fd);
        });
    }
    ~Sim() { Stop(); }

    // The order matters: the reader ends only when the simulator's exit closes the write end of
    // the pipe, so the process is stopped and reaped before the join. Clearing `pid` lets the
    // destructor call this again after an explicit stop.
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
        if (reader.joinable()) reader.join();
    }

    // Lines are kept for the life of the object, so one that arrived before the call also counts.
    // Returns false when the limit passes without a match.
    bool WaitForLine(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, limit, [&] { return HasLineLocked(prefix); });
    }
    bool HasLine(const std::string& prefix) {
        std::lock_guard<std::mutex> hold(mutex);
        return HasLineLocked(prefix);
    }
    // Counts every matching line since the start and not just new ones, so a caller waiting for
    // repeated events must ask for a growing count.
    bool WaitForLines(const std::string& prefix, size_t count,
                      std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, limit, [&] {
            return static_cast<size_t>(std::count_if(
                       lines.begin(), lines.end(),
                       [&](const auto& l) { return l.rfind(prefix, 0) == 0; })) >= count;
        });
    }

    // The hidraw node the kernel made for this device ("" until there is one).
    std::string Node() const {
        // The process id in the physical path tells this simulator's device from those of others
        // running at the same time.
        const std::string phys = "HID_PHYS=orvel-sim/" + std::to_string(pid);
        std::string found;
        if (DIR* d = opendir("/sys/class/hidraw")) {
            while (dirent* e = readdir(d)) {
                if (std::strncmp(e->d_name, "hidraw", 6) != 0) continue;
                std::ifstream uevent(std::string("/sys/class/hidraw/") + e->d_name +
                                     "/device/uevent");
                std::string line;
                while (std::getline(uevent, line)) {
                    // The sysfs entry alone is not enough: the node under /dev may appear later,
                    // and a caller will want to open it at once.
                    if (line == phys &&
                        access((std::string("/dev/") + e->d_name).c_str(), F_OK) == 0)
                        found = std::string("/dev/") + e->d_name;
                }
            }
            closedir(d);
        }
        return found;
    }
    // Polls because the kernel creates the node some time after the simulator starts. An empty
    // result means the limit passed, so callers must check it.
    std::string WaitForNode(std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string node = Node();
            if (!node.empty() || std::chrono::steady_clock::now() > end) return node;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    // The caller must hold `mutex`; it is not recursive, so locking it again here would not work.
    bool HasLineLocked(const std::string& prefix) const {
        for (const auto& l : lines) {
            if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    // -1 means there is no process to signal or reap.
    pid_t pid = -1;
    // Started in the constructor's body, when the members below already exist, and joined by the
    // destructor before they are destroyed.
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

// Another process holding an interface, as a second daemon would.
class Holder {
public:
    // The child opens the node, takes the exclusive lock, reports the outcome in one byte and then
    // sleeps with the lock held. The constructor waits for that byte, so `held` is final when it
    // returns.
    explicit Holder(const std::string& node) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
            const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        // Without this close, a child that died before reporting would leave the read below
        // blocked instead of giving it end of file.
        close(ready[1]);
        char c = 0;
        held = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~Holder() {
        if (pid > 0) {
            // The lock goes away with the process. Waiting for its end means the interface is free
            // again once the destructor returns.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // False if the process could not be started, or if the node could not be opened or locked.
    bool held = false;

private:
    pid_t pid = -1;
};

// Each line is one group of four 16-bit blocks in hex, and ---- stands for a block that was not
// received.
const char* kThreeGroups =
    "D3A3 E555 6E4C D301\n"
    "D3A3 ---- 1A6C 5357\n"
    "D3A3 8545 5E93 30C0\n";

class HidrawVm : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so no backend state carries over.
    std::unique_ptr<hid::HidBackend> backend = hid::MakeHidrawBackend(hid::ParseReportDescriptor);
};

TEST_F(HidrawVm, EnumerationMatchingOrdinalsAndHeldInterfaces) {
    const std::string log = WriteLog("groups.spy", kThreeGroups);
    Sim a({log + ",status=0"});
    // Waiting for this node before starting the next simulator gives the devices ascending node
    // numbers, which the order checks below rely on.
    const std::string nodeA = a.WaitForNode();
    Sim b({log + ",status=0"});
    const std::string nodeB = b.WaitForNode();
    Sim other({"--ids", "1111:2222", log + ",status=0"});
    const std::string nodeC = other.WaitForNode();
    ASSERT_FALSE(nodeA.empty());
    ASSERT_FALSE(nodeB.empty());
    ASSERT_FALSE(nodeC.empty());

    const auto paths = backend->ListInterfaces();
    auto index = [&](const std::string& p) {
        return std::find(paths.begin(), paths.end(), p) - paths.begin();
    };
    ASSERT_LT(index(nodeA), index(nodeB)) << "enumeration is by node number";

    CHIDDevice device(*backend);
    EXPECT_EQ(device.CountDevices(kVid, kPid), 2u);
    EXPECT_EQ(device.CountDevices(0x1111, 0x2222), 1u);
    // Ordinals count from 0 among the matching interfaces only, so 1 is the second simulator.
    ASSERT_EQ(device.OpenByOrdinal(1, kVid, kPid, 0).kind(), platform::ErrorKind::kOk);
    EXPECT_EQ(device.GetDevicePath(), nodeB);
    // The first match was closed again: nothing holds it.
    EXPECT_NE(backend->OpenAndMatch(nodeA, kVid, kPid), nullptr);
    EXPECT_EQ(backend->OpenAndMatch(nodeB, kVid, kPid), nullptr) << "held by the device object";
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);

    // The node exists, but its ids are 1111:2222; naming a path does not bypass the id check.
    EXPECT_EQ(device.OpenByPath(nodeC, kVid, kPid, 0).kind(), platform::ErrorKind::kNotFound);
    EXPECT_FALSE(device.IsOpen());
    // With two matches the valid ordinals are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(device.OpenByOrdinal(2, kVid, kPid, 0).kind(), platform::ErrorKind::kNotFound);

    {
        // An interface locked elsewhere drops out of both the count and the numbering: with the
        // first device held, ordinal 0 moves on to the second one.
        Holder holder(nodeA);
        ASSERT_TRUE(holder.held);
        EXPECT_EQ(device.CountDevices(kVid, kPid), 1u);
        ASSERT_EQ(device.OpenByOrdinal(0, kVid, kPid, 0).kind(), platform::ErrorKind::kOk);
        EXPECT_EQ(device.GetDevicePath(), nodeB);
        device.Close();
        EXPECT_EQ(device.OpenByPath(nodeA, kVid, kPid, 0).kind(), platform::ErrorKind::kNotFound);
    }
    // The holder's process was reaped at the end of the block above, so its interface counts
    // again.
    EXPECT_EQ(device.CountDevices(kVid, kPid), 2u);
}

TEST_F(HidrawVm, ReportLengthsAndReadsWithTimeouts) {
    Sim sim({WriteLog("groups.spy", kThreeGroups) + ",status=0"});
    const std::string node = sim.WaitForNode();
    ASSERT_FALSE(node.empty());

    CHIDDevice device(*backend);
    ASSERT_EQ(device.OpenByPath(node, kVid, kPid, 0).kind(), platform::ErrorKind::kOk);
    // From the device's own report descriptor.
    EXPECT_EQ(device.GetInputReportLength(), 10);
    EXPECT_EQ(device.GetOutputReportLength(), 0);
    EXPECT_EQ(device.GetFeatureReportLength(), 16);
    EXPECT_EQ(device.GetInputBufferCount(), 64);

    // The first value limits reads: these get 5 seconds, and the 300 set further down makes the
    // reads after the end of the log time out quickly.
    device.SetTimeouts(5000, 500);
    // Byte 0 is the report number, followed by the four blocks with their high byte first. In the
    // second group the missing block reads as 00 00 and the last byte is 0x0C instead of 0x00.
    const Bytes expected[] = {
        {1, 0xD3, 0xA3, 0xE5, 0x55, 0x6E, 0x4C, 0xD3, 0x01, 0x00},
        {1, 0xD3, 0xA3, 0x00, 0x00, 0x1A, 0x6C, 0x53, 0x57, 0x0C},
        {1, 0xD3, 0xA3, 0x85, 0x45, 0x5E, 0x93, 0x30, 0xC0, 0x00},
    };
    for (const Bytes& e : expected) {
        uint8_t buffer[10];
        uint32_t got = 0;
        ASSERT_EQ(device.Read(buffer, sizeof buffer, 1, got).kind(), platform::ErrorKind::kOk);
        EXPECT_EQ(got, 10u);
        EXPECT_EQ(Bytes(buffer, buffer + 10), e);
    }
    // The log has ended: nothing more arrives, the object stays open.
    device.SetTimeouts(300, 500);
    uint8_t buffer[10];
    // An arbitrary starting value, to show that a read which times out leaves the count alone.
    uint32_t got = 99;
    EXPECT_EQ(device.Read(buffer, sizeof buffer, 1, got).kind(), platform::ErrorKind::kTimeout);
    // The second timeout shows that the first did not end or damage the open device.
    EXPECT_EQ(device.Read(buffer, sizeof buffer, 1, got).kind(), platform::ErrorKind::kTimeout);
    EXPECT_EQ(got, 99u);
    EXPECT_TRUE(device.IsOpen());
    // One byte short of the 10-byte input report, so the call is refused as a bad argument and
    // does not return a cut report.
    EXPECT_EQ(device.Read(buffer, 9, 1, got).kind(), platform::ErrorKind::kInvalidArgument);
}

// The simulator starts its log when the kernel says the device was opened.
// The kernel says so before it adds the opener to the readers a report goes
// to, so a report sent at once can reach nobody; each open here must still
// see the log from its first group.
TEST_F(HidrawVm, EveryOpenSeesTheLogFromItsFirstGroup) {
    Sim sim({WriteLog("groups.spy", kThreeGroups) + ",status=0"});
    const std::string node = sim.WaitForNode();
    ASSERT_FALSE(node.empty());
    const Bytes first = {1, 0xD3, 0xA3, 0xE5, 0x55, 0x6E, 0x4C, 0xD3, 0x01, 0x00};
    // The race depends on timing, so the open is repeated many times; a new device object each
    // round keeps state from passing between rounds.
    for (int round = 0; round < 40; ++round) {
        CHIDDevice device(*backend);
        ASSERT_EQ(device.OpenByPath(node, kVid, kPid, 0).kind(), platform::ErrorKind::kOk)
            << "round " << round;
        device.SetTimeouts(5000, 500);
        uint8_t buffer[10];
        uint32_t got = 0;
        ASSERT_EQ(device.Read(buffer, sizeof buffer, 1, got).kind(), platform::ErrorKind::kOk)
            << "round " << round;
        ASSERT_EQ(Bytes(buffer, buffer + got), first) << "round " << round;
        // The simulator prints one line per close and the lines accumulate, so round 0 waits for
        // one and round 39 for forty.
        device.Close();
        // The next open must not meet the rest of this one's log.
        ASSERT_TRUE(sim.WaitForLines("orvel-sim: closed", static_cast<size_t>(round) + 1));
    }
}

TEST_F(HidrawVm, OrvelDeviceFeaturesAndReader) {
    Sim sim({WriteLog("groups.spy", kThreeGroups) +
             ",speed=5,loop=1,status=100,option=0x0001ABCD,report3=4660"});
    ASSERT_FALSE(sim.WaitForNode().empty());
    // The queues are declared before the device so that they are destroyed after it; its reader
    // thread appends to them while the device is open.
    listCS<ByteBuffer> groups;
    listCS<ByteBuffer> status;
    OrvelDevice device(*backend);
    device.AttachQueues(&groups, &status);
    ASSERT_TRUE(device.IsPresent());
    ASSERT_TRUE(device.Open());

    EXPECT_EQ(device.GetOptionWord(), 0x0001ABCDu);
    EXPECT_EQ(device.GetOptionWord(), 0x0001ABCDu);  // a new mask, the same word
    // This is the decimal `report3` value given to the simulator, and the write that follows must
    // replace it.
    EXPECT_EQ(device.GetValueWord(), 4660);
    EXPECT_TRUE(device.SetValueWord(0xBEEF));
    EXPECT_EQ(device.GetValueWord(), 0xBEEF);
    EXPECT_TRUE(device.SetOnOffFlag(true));
    EXPECT_TRUE(device.SetModeByte(7));
    // These lines show what reached the device: 0xBEEF goes out after report number 03 with its
    // low byte first, as ef be.
    EXPECT_TRUE(sim.WaitForLine("orvel-sim: feature write 03 ef be 00 00"));
    EXPECT_TRUE(sim.WaitForLine("orvel-sim: feature write 06 02 00"));
    EXPECT_TRUE(sim.WaitForLine("orvel-sim: feature write 0c 07 00"));

    const auto end = std::chrono::steady_clock::now() + 20s;
    size_t nGroups = 0;
    size_t nStatus = 0;
    // Six groups are more than the three in the log, so this also needs loop=1 to replay it.
    // Polling stops as soon as both counts are reached.
    while (std::chrono::steady_clock::now() < end && (nGroups < 6 || nStatus < 2)) {
        std::this_thread::sleep_for(50ms);
        // The reader thread may be appending at this moment, so both the size and the iteration
        // need the lock.
        groups.Lock();
        nGroups = groups.size();
        // An ASSERT would return from the test with the queue still locked, so EXPECT is used. The
        // size is one less than the 10 bytes a raw read returns.
        for (const ByteBuffer& g : groups) EXPECT_EQ(g.GetSize(), 9);
        groups.Unlock();
        status.Lock();
        nStatus = status.size();
        for (const ByteBuffer& s : status) EXPECT_EQ(s.GetSize(), 5);
        status.Unlock();
    }
    EXPECT_GE(nGroups, 6u);
    EXPECT_GE(nStatus, 2u);
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
}

TEST_F(HidrawVm, UnplugDuringAPendingRead) {
    Sim sim({WriteLog("one.spy", "D3A3 E555 6E4C D301\n") + ",status=0,unplug=1500"});
    const std::string node = sim.WaitForNode();
    ASSERT_FALSE(node.empty());
    CHIDDevice device(*backend);
    ASSERT_EQ(device.OpenByPath(node, kVid, kPid, 0).kind(), platform::ErrorKind::kOk);
    // Longer than the 12 seconds allowed below, so a read that ends within that bound was ended by
    // the unplug and not by its own timeout.
    device.SetTimeouts(15000, 500);
    uint8_t buffer[10];
    uint32_t got = 0;
    ASSERT_EQ(device.Read(buffer, sizeof buffer, 1, got).kind(),
              platform::ErrorKind::kOk);  // the one group
    const auto start = std::chrono::steady_clock::now();
    // The log holds a single group, so this read has nothing to return and is still waiting when
    // the device goes away. That must be reported as an I/O error, not as a timeout.
    EXPECT_EQ(device.Read(buffer, sizeof buffer, 1, got).kind(), platform::ErrorKind::kIoError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s)
        << "the pending read ended with the unplug";
    EXPECT_TRUE(sim.WaitForLine("orvel-sim: unplugged"));
    // Later calls on the vanished device fail the same way, yet the object still counts as open
    // and has to be closed.
    EXPECT_EQ(device.Read(buffer, sizeof buffer, 1, got).kind(), platform::ErrorKind::kIoError);
    EXPECT_EQ(device.GetFeature(buffer, sizeof buffer).kind(), platform::ErrorKind::kIoError);
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
}

TEST_F(HidrawVm, OrvelReaderEndsOnUnplug) {
    Sim sim({WriteLog("groups.spy", kThreeGroups) + ",loop=1,status=200,unplug=1500"});
    const std::string node = sim.WaitForNode();
    ASSERT_FALSE(node.empty());
    listCS<ByteBuffer> groups;
    listCS<ByteBuffer> status;
    OrvelDevice device(*backend);
    device.AttachQueues(&groups, &status);
    ASSERT_TRUE(device.Open(node));
    ASSERT_TRUE(sim.WaitForLine("orvel-sim: unplugged"));
    // Gives the reader thread time to notice the unplug and stop, so that the count taken next is
    // final.
    std::this_thread::sleep_for(300ms);
    groups.Lock();
    const size_t kept = groups.size();
    groups.Unlock();
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(device.IsOpen());  // until the removal is handled
    // A failed feature read gives 0, the only sign of the failure here.
    EXPECT_EQ(device.GetOptionWord(), 0u);
    // Closes the device because the path is the one it was opened with.
    device.CloseIfPath(node);
    EXPECT_FALSE(device.IsOpen());
    groups.Lock();
    // Closing must neither drop the groups already received nor add any.
    EXPECT_EQ(groups.size(), kept);
    groups.Unlock();
}

TEST_F(HidrawVm, WatcherReportsArrivalAndRemovalWithTheNode) {
    auto watcher = hid::MakeUdevWatcher();
    // Started before the simulator, so that the arrival cannot happen unseen.
    const platform::Status started = watcher->Start();
    ASSERT_TRUE(started.ok()) << started.ToString();
    std::printf("watcher source: %s\n", watcher->Source());
    hid::DeviceEvent event;
    // Discards events already waiting, until Next() reports that there are none.
    while (watcher->Next(event)) {
    }

    Sim sim({WriteLog("groups.spy", kThreeGroups) + ",status=0,unplug=1000,replug=500"});
    const std::string node = sim.WaitForNode();
    ASSERT_FALSE(node.empty());
    // Waits for the next event about `node` and drops those about other devices. Polling in steps
    // of 200 ms lets the loop check its deadline even if nothing arrives.
    auto next = [&](hid::DeviceEvent& e) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{watcher->Fd(), POLLIN, 0};
            if (poll(&p, 1, 200) == 1 && watcher->Next(e) && e.path == node) return true;
        }
        return false;
    };
    ASSERT_TRUE(next(event));
    EXPECT_EQ(event.type, hid::DeviceEventType::Arrival);

    // The unplug timer starts when the device is opened.
    CHIDDevice device(*backend);
    ASSERT_EQ(device.OpenByPath(node, kVid, kPid, 0).kind(), platform::ErrorKind::kOk);
    ASSERT_TRUE(next(event));
    EXPECT_EQ(event.type, hid::DeviceEventType::RemoveComplete);
    // Lets go of the removed node before the device comes back.
    device.Close();
    ASSERT_TRUE(sim.WaitForLine("orvel-sim: replugged"));
    // The device may return under a different node name, so the path is looked up again.
    const std::string again = sim.WaitForNode();
    ASSERT_FALSE(again.empty());
    hid::DeviceEvent arrival;
    bool seen = false;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The helper above matches only the old node name, so this loop filters on the new one. It
    // also requires an arrival, because a removal may still be queued if the name was reused.
    while (!seen && std::chrono::steady_clock::now() < end) {
        pollfd p{watcher->Fd(), POLLIN, 0};
        seen = poll(&p, 1, 200) == 1 && watcher->Next(arrival) && arrival.path == again &&
               arrival.type == hid::DeviceEventType::Arrival;
    }
    EXPECT_TRUE(seen) << "arrival of " << again;
    watcher->Stop();
    EXPECT_EQ(watcher->Fd(), -1);
}

// Not a pass/fail figure: how long a report takes from the device (a uhid
// write in this process) through the kernel and the reader thread into the
// group queue, with the consumer's event set. Under TCG emulation, so only
// the order of magnitude means anything.
TEST_F(HidrawVm, ReaderLatencyThroughTheKernel) {
    // The device exists only while this descriptor is open, so it stays open until the measurement
    // is done.
    const int uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    ASSERT_GE(uhid, 0);
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "latency");
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys,
                  "latency/0");
    // The descriptor of the simulator's receiver model, so the device class sees the same report
    // layout as in the other tests.
    const auto& descriptor = sim::ReceiverModel::Descriptor();
    ev.u.create2.rd_size = static_cast<uint16_t>(descriptor.size());
    std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
    ev.u.create2.bus = 0x03;
    ev.u.create2.vendor = kVid;
    ev.u.create2.product = kPid;
    ASSERT_EQ(write(uhid, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));

    listCS<ByteBuffer> groups;
    listCS<ByteBuffer> status;
    // Declared before the device, as the queues are, so that the reader thread never signals an
    // event that is already gone.
    const std::unique_ptr<Event> appendedEvent = NewEvent();
    Event& appended = *appendedEvent;
    OrvelDevice device(*backend);
    device.SetAppendEvent(&appended);
    device.AttachQueues(&groups, &status);
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The node appears some time after the create request, so opening is retried until it succeeds
    // or 20 seconds pass.
    while (!device.Open() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(device.IsOpen());

    std::vector<double> micros;
    for (int i = 0; i < 200; ++i) {
        uhid_event input{};
        input.type = UHID_INPUT2;
        // The full 10-byte input report: byte 0 is the report number, and byte 1 changes each
        // round so that successive reports differ.
        input.u.input2.size = 10;
        input.u.input2.data[0] = 1;
        input.u.input2.data[1] = static_cast<uint8_t>(i);
        // Taken before the write, so the figure includes the system call as well as the kernel and
        // the reader thread.
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(write(uhid, &input, sizeof input), static_cast<ssize_t>(sizeof input));
        ASSERT_TRUE(appended.Wait(5000));
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
        // Emptied after the time has been taken, so waiting for this lock is not part of the
        // figure.
        groups.Lock();
        groups.clear();
        groups.Unlock();
        // uhid also answers the kernel's requests; none are expected here.
    }
    // Sorting makes the percentiles plain indexes: of 200 samples the median is number 100, the
    // 90% value number 180 and the maximum number 199, counted from 0.
    std::sort(micros.begin(), micros.end());
    std::printf(
        "reader latency through uhid/hidraw (TCG): median %.0f us, 90%% %.0f us, max %.0f us\n",
        micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros.back());
    // The reader is stopped before the device is destroyed, so it does not end through an unplug
    // here.
    device.Close();
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    EXPECT_EQ(write(uhid, &destroy, sizeof destroy), static_cast<ssize_t>(sizeof destroy));
    close(uhid);
}

}  // namespace
