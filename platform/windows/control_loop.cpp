// The control loop on Windows: the stop requests are console control events
// (SetConsoleCtrlHandler) queued by the handler thread the system starts for
// them; the sources are waitable handles; one WaitForMultipleObjects waits on
// them with an event for the requests, one for the end and one that wakes it
// when the sources change. Windows ends the process when the handler of a
// closing console, a logoff or a shutdown returns, so that handler returns
// only at the loop's end, when the stop is done (or when time runs out).
#include <deque>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/watched_sources.h"
#include "platform/windows/console_control_loop.h"
#include "platform/windows/win32_status.h"

namespace platform {

namespace {

HANDLE NewEvent(bool manualReset = false) {
    return CreateEventW(nullptr, manualReset, FALSE, nullptr);
}

void CloseEvent(HANDLE& h) {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
}

HANDLE HandleOf(Waitable object) { return reinterpret_cast<HANDLE>(object.Native()); }

void SetWakeEvent(Waitable event) { SetEvent(HandleOf(event)); }

class ConsoleControlLoop;

// The one loop the console handler hands its events to; the system calls
// the handler on a thread of its own. The lock also guards each loop's count
// of handlers inside it, so that closing the loop can wait for them to leave
// before it closes the events they use.
Mutex handlerLock;
ConditionVariable handlerLeft;
ConsoleControlLoop* current GUARDED_BY(handlerLock) = nullptr;

// The controls after whose handler Windows ends the process.
bool EndsTheProcess(DWORD control) {
    return control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT ||
           control == CTRL_SHUTDOWN_EVENT;
}

class ConsoleControlLoop final : public ControlLoop {
public:
    ConsoleControlLoop(windows::SetConsoleHandler setHandler, DWORD closingWaitMs)
        : setHandler(std::move(setHandler)), closingWaitMs(closingWaitMs) {}
    ~ConsoleControlLoop() override { Close(); }

    Status Open(std::initializer_list<StopRequest> requests) override {
        Close();
        for (bool& t : taken) t = false;
        for (const StopRequest r : requests) taken[static_cast<int>(r)] = true;
        requested = NewEvent();
        // Manual reset: the loop and every waiting handler see the end.
        ended = requested != nullptr ? NewEvent(true) : nullptr;
        HANDLE woken = ended != nullptr ? NewEvent() : nullptr;
        if (woken == nullptr) {
            const Status failed = FromWin32(GetLastError(), "CreateEvent");
            Close();
            return failed;
        }
        sources.SetWake(Waitable(reinterpret_cast<std::intptr_t>(woken)));
        {
            MutexLock hold(handlerLock);
            current = this;
        }
        if (!setHandler(&ConsoleControlLoop::Handler, TRUE)) {
            const Status failed = FromWin32(GetLastError(), "SetConsoleCtrlHandler");
            Close();
            return failed;
        }
        handlerSet = true;
        return Status::Ok();
    }

    void Run(const std::function<void(StopRequest)>& onRequest) override {
        bool over = false;
        while (!over) {
            // One wait takes at most MAXIMUM_WAIT_OBJECTS handles.
            const WatchedSources::Round round = sources.List(MAXIMUM_WAIT_OBJECTS - 3);
            std::vector<HANDLE> handles = {requested, ended,
                                           round.wake ? HandleOf(*round.wake) : nullptr};
            for (const Waitable source : round.sources) handles.push_back(HandleOf(source));
            const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                   handles.data(), FALSE, INFINITE);
            if (r == WAIT_FAILED) {
                // A source whose handle was closed fails every wait: the
                // loop finds it and drops it.
                DropClosedSources(handles, round.ids);
                continue;
            }
            const DWORD index = r - WAIT_OBJECT_0;
            if (index >= handles.size()) continue;
            for (const StopRequest request : TakeRequests()) onRequest(request);
            over = index == 1 || WaitForSingleObject(ended, 0) == WAIT_OBJECT_0;
            if (index >= 3) sources.Ready(round.ids[index - 3]);
            if (over) {
                // Seen once, the end stays seen.
                SetEvent(ended);
            }
        }
    }

    void End() override {
        if (ended != nullptr) SetEvent(ended);
    }

    void Close() override {
        if (handlerSet) setHandler(&ConsoleControlLoop::Handler, FALSE);
        handlerSet = false;
        // A handler still waiting for the end stops waiting: nothing will
        // end the loop any more.
        if (ended != nullptr) SetEvent(ended);
        {
            MutexLock hold(handlerLock);
            if (current == this) current = nullptr;
            while (handlersInside > 0) handlerLeft.Wait(handlerLock);
        }
        CloseEvent(requested);
        CloseEvent(ended);
        if (const auto wake = sources.TakeWake()) CloseHandle(HandleOf(*wake));
    }

    int AddSource(Waitable source, std::function<void()> onReady) override {
        return sources.Add(source, std::move(onReady));
    }

    void RemoveSource(int id) override { sources.Remove(id); }

private:
    static BOOL WINAPI Handler(DWORD type) {
        ConsoleControlLoop* loop = nullptr;
        {
            MutexLock hold(handlerLock);
            loop = current;
            if (loop == nullptr) return FALSE;
            ++loop->handlersInside;
        }
        const BOOL handled = loop->Handle(type);
        MutexLock hold(handlerLock);
        --loop->handlersInside;
        handlerLeft.NotifyAll();
        return handled;
    }

    BOOL Handle(DWORD type) {
        const StopRequest request = type == CTRL_C_EVENT       ? StopRequest::Interrupt
                                    : type == CTRL_BREAK_EVENT ? StopRequest::Terminate
                                                               : StopRequest::Hangup;
        if (!taken[static_cast<int>(request)]) return FALSE;
        {
            MutexLock hold(requestLock);
            pending.push_back(request);
        }
        SetEvent(requested);
        // Windows ends the process as soon as this handler returns: it waits
        // for the stop to be done (the loop ends once the body has returned,
        // its device closed and its stop reported), as long as Windows lets
        // it. Ctrl+C and Ctrl+Break leave the process running: they only ask.
        if (EndsTheProcess(type)) WaitForSingleObject(ended, closingWaitMs);
        return TRUE;
    }

    std::deque<StopRequest> TakeRequests() {
        MutexLock hold(requestLock);
        std::deque<StopRequest> out;
        out.swap(pending);
        return out;
    }

    void DropClosedSources(const std::vector<HANDLE>& handles, const std::vector<int>& ids) {
        for (size_t i = 3; i < handles.size(); ++i) {
            DWORD flags = 0;
            if (!GetHandleInformation(handles[i], &flags)) sources.Drop(ids[i - 3]);
        }
    }

    const windows::SetConsoleHandler setHandler;
    const DWORD closingWaitMs;
    // Set by Open and Close, which run before the threads that use them
    // start and after they have ended.
    bool taken[3] = {false, false, false};
    bool handlerSet = false;
    HANDLE requested = nullptr;  // set when the handler queued a request
    HANDLE ended = nullptr;      // set once End (or Close) was called; manual reset
    int handlersInside GUARDED_BY(handlerLock) = 0;
    Mutex requestLock;
    std::deque<StopRequest> pending GUARDED_BY(requestLock);
    // Their wake object is an auto-reset event, open while the loop may wait.
    WatchedSources sources{&SetWakeEvent};
};

}  // namespace

std::unique_ptr<ControlLoop> MakeControlLoop() {
    return windows::MakeConsoleControlLoop(&SetConsoleCtrlHandler, windows::kClosingControlWaitMs);
}

namespace windows {
std::unique_ptr<ControlLoop> MakeConsoleControlLoop(SetConsoleHandler setHandler,
                                                    DWORD closingWaitMs) {
    return std::make_unique<ConsoleControlLoop>(std::move(setHandler), closingWaitMs);
}
}  // namespace windows

}  // namespace platform
