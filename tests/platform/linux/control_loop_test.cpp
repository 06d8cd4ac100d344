#include "platform/control_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/win32_error.h"

using platform::ControlLoop;
using platform::StopRequest;
using platform::Waitable;

namespace {

// An eventfd that is ready once Set.
class ReadyFd {
public:
    ReadyFd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ReadyFd() {
        if (fd >= 0) close(fd);
    }
    void Set() {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
    void Take() {
        uint64_t n = 0;
        (void)!read(fd, &n, sizeof n);
    }
    Waitable AsWaitable() const { return Waitable(fd); }

    int fd;
};

// Every request sent before the loop waits reaches it, mapped from its
// signal, and a ready source runs in the same loop; the loop ends after the
// round in which End was called.
TEST(ControlLoop, TakesTheRequestsAndTheReadySourcesUntilTheEnd) {
    auto loop = platform::MakeControlLoop();
    ASSERT_TRUE(
        loop->Open({StopRequest::Interrupt, StopRequest::Terminate, StopRequest::Hangup}).ok());
    // Held now: sent to the process, they wait for the loop.
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGINT);
    kill(getpid(), SIGHUP);

    ReadyFd device;
    int calls = 0;
    loop->AddSource(device.AsWaitable(), [&] {
        device.Take();
        ++calls;
    });
    std::multiset<StopRequest> seen;
    std::atomic<int> taken{0};
    std::thread ender([&] {
        // The end comes from another thread once everything was taken.
        while (taken < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        device.Set();
        loop->End();
    });
    loop->Run([&](StopRequest r) {
        seen.insert(r);
        ++taken;
    });
    ender.join();
    loop->Close();
    EXPECT_EQ(seen, (std::multiset<StopRequest>{StopRequest::Interrupt, StopRequest::Terminate,
                                                StopRequest::Hangup}));
    EXPECT_EQ(calls, 1);
}

// A source added while the loop waits is waited on at once (the loop is
// woken to take it), and removing a source waits for its running call.
TEST(ControlLoop, SourcesComeAndGoWhileItWaits) {
    auto loop = platform::MakeControlLoop();
    ASSERT_TRUE(loop->Open({StopRequest::Hangup}).ok());
    ReadyFd device;
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::atomic<bool> leftBeforeRemoval{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop is waiting
        const int id = loop->AddSource(device.AsWaitable(), [&] {
            device.Take();
            entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = true;
        });
        EXPECT_NE(id, 0);
        device.Set();
        // Without the wake-up the loop would go on waiting without it.
        for (int i = 0; i < 2000 && !entered; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        loop->RemoveSource(id);
        leftBeforeRemoval = left.load();
        device.Set();  // no longer a source: must not run the call again
        loop->End();
    });
    loop->Run([](StopRequest) {});
    other.join();
    loop->Close();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(leftBeforeRemoval);
}

// Without descriptors left, Open fails with the system's reason instead of
// leaving the caller without stop requests.
TEST(ControlLoop, OpenFailsWithTheReasonWhenNoDescriptorIsLeft) {
    auto loop = platform::MakeControlLoop();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const platform::Status opened = loop->Open({StopRequest::Hangup});
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.ReportedCode(), win32::kTooManyOpenFiles);
    loop->End();  // harmless when not open
    loop->Close();
}

}  // namespace
