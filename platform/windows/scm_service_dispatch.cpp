/*
 * Runs one service under the system's dispatcher and keeps its callbacks in step across three
 * threads. Run's caller carries the control handler, the system's service thread carries the body,
 * and a watch thread, if WatchSource started one, waits on a source and calls onReady. Handler and
 * onReady share handlerLock, so they run one at a time, while the body runs beside them. SetStatus
 * and both Watch methods need the dispatcher that exists during Run; when its call returns, Run
 * waits for the body, ends both watches and only then drops it.
 */
#include "platform/windows/scm_service_dispatch.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <utility>

#include "platform/windows/device_notification.h"
#include "platform/windows/service_dispatcher.h"
#include "platform/windows/win32_status.h"

namespace platform::windows {

ScmServiceDispatch::ScmServiceDispatch() : notification(std::make_unique<DeviceNotification>()) {}

ScmServiceDispatch::~ScmServiceDispatch() = default;

Status ScmServiceDispatch::Run(const std::string& serviceName, Body body, Handler handler) {
    auto onControl = [this, handler = std::move(handler)](uint32_t control, uint32_t eventType,
                                                    void* eventData) -> uint32_t {
        ServiceControlRequest request;
        request.control = control;
        request.eventType = eventType;
        if (control == SERVICE_CONTROL_DEVICEEVENT) {
            // Only interface arrivals and removals mean anything here; the
            // record is read now, while the system still holds it.
            const auto event = DecodeDeviceInterfaceEvent(eventType, eventData);
            // Leaves before handlerLock is taken, so an event the handler is not told about does
            // not wait for a running onReady.
            if (!event) return NO_ERROR;
            request.deviceInterface = true;
            request.devicePath = event->path;
        }
        MutexLock hold(handlerLock);
        return handler(request);
    };
    auto onStart = [this, body = std::move(body)](const std::vector<std::string>& args) {
        {
            MutexLock hold(bodyLock);
            bodyRunning = true;
        }
        body(args);
        MutexLock hold(bodyLock);
        bodyRunning = false;
        bodyDone.NotifyAll();
    };
    dispatcher = std::make_unique<ServiceDispatcher>(serviceName, std::move(onStart), std::move(onControl));
    Status result = dispatcher->Run();
    {
        // If the dispatcher could not start, the body was never entered, bodyRunning is still
        // false and this does not wait.
        MutexLock hold(bodyLock);
        while (bodyRunning) bodyDone.Wait(bodyLock);
    }
    UnwatchSource();
    UnwatchDeviceInterfaces();
    // Last, as the body's thread reads this pointer through Connected and SetStatus.
    dispatcher.reset();
    return result;
}

bool ScmServiceDispatch::Connected() const {
    return dispatcher != nullptr && dispatcher->StatusHandle() != nullptr;
}

bool ScmServiceDispatch::StartedByManager() const {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return true;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    bool known = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            known = true;
            break;
        }
    }
    // Not finding this process counts as yes, like a failed snapshot above. A parent that is known
    // but missing from the second walk, having exited, leaves this false.
    bool byManager = !known;
    if (known) {
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == parent) {
                byManager = lstrcmpiW(entry.szExeFile, L"services.exe") == 0;
                break;
            }
        }
    }
    CloseHandle(snapshot);
    return byManager;
}

Status ScmServiceDispatch::SetStatus(const ServiceStatusReport& s) {
    if (dispatcher == nullptr) return FromWin32(ERROR_INVALID_HANDLE, "no service is running");
    return dispatcher->SetStatus(s);
}

Status ScmServiceDispatch::WatchDeviceInterfaces() {
    if (!Connected()) return FromWin32(ERROR_INVALID_HANDLE, "no control handler is registered");
    MutexLock hold(notificationLock);
    return FromWin32(notification->RegisterHidInterfaces(dispatcher->StatusHandle()),
                     "RegisterDeviceNotification");
}

void ScmServiceDispatch::UnwatchDeviceInterfaces() {
    MutexLock hold(notificationLock);
    notification->Reset();
}

Status ScmServiceDispatch::WatchSource(Waitable source, std::function<void()> onReady) {
    if (!Connected()) return FromWin32(ERROR_INVALID_HANDLE, "no control handler is registered");
    // Ends an earlier watch, so there is one at a time. It has to happen before watchLock is taken
    // below, as UnwatchSource takes it too, and before watchThread is assigned, as assigning over
    // a joinable std::thread terminates the process.
    UnwatchSource();
    // Manual reset: once set, the end is seen however the thread's waits fall.
    HANDLE end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (end == nullptr) return FromWin32(GetLastError(), "CreateEvent");
    const HANDLE ready = reinterpret_cast<HANDLE>(source.Native());
    MutexLock hold(watchLock);
    try {
        watchThread = std::thread([this, end, ready, onReady = std::move(onReady)] {
            // The end comes first: a wait on both returns the lower index.
            const HANDLE handles[2] = {end, ready};
            // A closed source fails the wait, and the watch is over.
            while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                MutexLock serial(handlerLock);
                onReady();
            }
        });
    } catch (...) {
        CloseHandle(end);
        return FromWin32(ERROR_NOT_ENOUGH_MEMORY, "the watch's thread");
    }
    // Set only once the thread exists: for UnwatchSource, non-null means a thread to join and an
    // event to close.
    watchEnd = end;
    return Status::Ok();
}

// Not to be called from the handler or from onReady: the join waits for a thread that may be
// waiting for handlerLock, which those callers hold.
void ScmServiceDispatch::UnwatchSource() {
    MutexLock hold(watchLock);
    if (watchEnd == nullptr) return;
    SetEvent(watchEnd);
    watchThread.join();
    CloseHandle(watchEnd);
    watchEnd = nullptr;
}

}  // namespace platform::windows
