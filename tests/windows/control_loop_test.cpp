// The console control loop with the system played by the test: the handler
// the loop installs is called on a thread of the test's own, as Windows
// calls it on a thread it starts for each console control.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/console_control_loop.h"

using namespace std::chrono_literals;
using platform::StopRequest;

namespace {

// Records what the loop installs; Windows would call it.
struct ConsoleSystem {
    std::mutex mutex;
    PHANDLER_ROUTINE installed = nullptr;
    int removals = 0;

    platform::windows::SetConsoleHandler Setter() {
        return [this](PHANDLER_ROUTINE handler, BOOL add) {
            std::lock_guard<std::mutex> hold(mutex);
            if (add) {
                installed = handler;
            } else if (installed == handler) {
                installed = nullptr;
                ++removals;
            }
            return TRUE;
        };
    }
    PHANDLER_ROUTINE Installed() {
        std::lock_guard<std::mutex> hold(mutex);
        return installed;
    }
    // The system sends a control: the handler runs on a thread of its own.
    std::future<BOOL> Send(DWORD control) {
        PHANDLER_ROUTINE handler = Installed();
        return std::async(std::launch::async, [handler, control] { return handler(control); });
    }
};

// The foreground run in small: the loop's thread hands each request to the
// body, which stops when asked (taking a while, as closing the device and
// writing the stop event do) and then ends the loop.
class ForegroundRun {
public:
    ForegroundRun(ConsoleSystem& system, DWORD closingWaitMs)
        : loop(platform::windows::MakeConsoleControlLoop(system.Setter(), closingWaitMs)) {
        opened =
            loop->Open({StopRequest::Interrupt, StopRequest::Terminate, StopRequest::Hangup}).ok();
        if (!opened) return;
        console = std::thread([this] {
            loop->Run([this](StopRequest request) {
                std::lock_guard<std::mutex> hold(mutex);
                requests.push_back(request);
                if (requests.size() == 1) stopAsked.set_value();
            });
        });
    }
    ~ForegroundRun() {
        if (body.joinable()) body.join();
        loop->End();
        if (console.joinable()) console.join();
        loop->Close();
    }

    // The body: once asked, stops within stopMs and ends the loop.
    void StopWhenAsked(std::chrono::milliseconds stopMs) {
        body = std::thread([this, stopMs] {
            stopAsked.get_future().wait();
            std::this_thread::sleep_for(stopMs);
            stopped = true;
            loop->End();
        });
    }

    std::unique_ptr<platform::ControlLoop> loop;
    bool opened = false;
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::vector<StopRequest> requests;

private:
    std::promise<void> stopAsked;
    std::thread console;
    std::thread body;
};

}  // namespace

// Windows ends the process as soon as the handler of a closing console, a
// logoff or a shutdown returns: the handler returns only after the stop.
TEST(ConsoleControlLoop, AClosingControlReturnsOnlyOnceTheStopIsDone) {
    for (const DWORD control :
         {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
        SCOPED_TRACE(control);
        ConsoleSystem system;
        ForegroundRun run(system, 20000);
        ASSERT_TRUE(run.opened);
        ASSERT_NE(system.Installed(), nullptr);
        run.StopWhenAsked(300ms);
        auto handled = system.Send(control);
        ASSERT_EQ(handled.wait_for(15s), std::future_status::ready);
        EXPECT_TRUE(handled.get());
        EXPECT_TRUE(run.stopped) << "the handler returned before the stop was done";
        std::lock_guard<std::mutex> hold(run.mutex);
        EXPECT_EQ(run.requests, std::vector<StopRequest>{StopRequest::Hangup});
    }
}

// The process goes on after Ctrl+C and Ctrl+Break: the handler only hands
// the request on.
TEST(ConsoleControlLoop, AnInterruptOnlyHandsTheRequestOn) {
    for (const auto& [control, request] :
         {std::pair{DWORD{CTRL_C_EVENT}, StopRequest::Interrupt},
          std::pair{DWORD{CTRL_BREAK_EVENT}, StopRequest::Terminate}}) {
        SCOPED_TRACE(control);
        ConsoleSystem system;
        ForegroundRun run(system, 20000);
        ASSERT_TRUE(run.opened);
        auto handled = system.Send(control);
        ASSERT_EQ(handled.wait_for(10s), std::future_status::ready) << "the handler waited";
        EXPECT_TRUE(handled.get());
        EXPECT_FALSE(run.stopped);
        run.StopWhenAsked(0ms);
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> hold(run.mutex);
                if (!run.requests.empty()) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard<std::mutex> hold(run.mutex);
        EXPECT_EQ(run.requests, std::vector<StopRequest>{request});
    }
}

// A stop that does not end in time does not keep the handler past the time
// Windows allows, and closing the loop lets a waiting handler go.
TEST(ConsoleControlLoop, AClosingControlWaitsNoLongerThanItsBound) {
    {
        ConsoleSystem system;
        ForegroundRun run(system, 200);
        ASSERT_TRUE(run.opened);
        auto handled = system.Send(CTRL_CLOSE_EVENT);
        ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(handled.get());
    }
    ConsoleSystem system;
    auto loop = platform::windows::MakeConsoleControlLoop(system.Setter(), 60000);
    ASSERT_TRUE(loop->Open({StopRequest::Hangup}).ok());
    auto handled = system.Send(CTRL_CLOSE_EVENT);
    // Not taken: the next handler (the system's) decides.
    EXPECT_FALSE(system.Send(CTRL_C_EVENT).get());
    EXPECT_EQ(handled.wait_for(200ms), std::future_status::timeout);
    loop->Close();
    ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(handled.get());
    EXPECT_EQ(system.Installed(), nullptr);
    EXPECT_EQ(system.removals, 1);
}
