/*
 * Connects one C++ service object to the system's C-style callbacks. Run claims the process-wide
 * slot and blocks in the dispatcher call; ServiceMain, on the system's thread, finds the object
 * through that slot, registers HandlerEx and calls the body. HandlerEx gets the object as its
 * context instead. statusHandle links the threads: ServiceMain sets it, SetStatus and StatusHandle
 * read it, and Run clears it when the dispatcher returns.
 */
#include "platform/windows/service_dispatcher.h"

#include <utility>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32_status.h"

namespace platform::windows {
namespace {
// The service entry gets no context from the system: it finds the running
// dispatcher here. One per process, as the system runs one table.
std::atomic<ServiceDispatcher*> running{nullptr};
}  // namespace

ServiceDispatcher::ServiceDispatcher(std::string name, Body body, ControlHandler handler)
    : serviceName(Widen(name)), body(std::move(body)), handler(std::move(handler)) {}

platform::Status ServiceDispatcher::Run() {
    ServiceDispatcher* none = nullptr;
    // Takes the slot only while it is null; a second Run meanwhile fails without disturbing the
    // first.
    if (!running.compare_exchange_strong(none, this))
        return FromWin32(ERROR_BUSY, "another service dispatcher of this process runs");
    // The table holds a writable copy of the name, as the call's type asks.
    std::wstring name = serviceName;
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceDispatcher::ServiceMain},
                                    {nullptr, nullptr}};
    const uint32_t error = StartServiceCtrlDispatcherW(table) ? 0 : GetLastError();
    // Cleared before the slot is released: from here SetStatus gives ERROR_INVALID_HANDLE instead
    // of using a handle whose service has ended.
    statusHandle.store(nullptr);
    running.store(nullptr);
    return FromWin32(error, "StartServiceCtrlDispatcher");
}

void WINAPI ServiceDispatcher::ServiceMain(DWORD argc, LPWSTR* argv) {
    ServiceDispatcher* self = running.load();
    if (self == nullptr) return;
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(
        self->serviceName.c_str(), &ServiceDispatcher::HandlerEx, self);
    // The code is stored before the handle, so a reader that sees a handle also finds a
    // registration error of 0.
    self->registrationError.store(handle != nullptr ? 0 : GetLastError());
    self->statusHandle.store(handle);
    std::vector<std::string> args;
    args.reserve(argc);
    // A null argument becomes an empty string, so the positions hold: for argc 3 the body gets
    // three entries.
    for (DWORD i = 0; i < argc; ++i) args.push_back(argv[i] != nullptr ? Narrow(argv[i]) : "");
    self->body(args);
}

DWORD WINAPI ServiceDispatcher::HandlerEx(DWORD control, DWORD eventType, LPVOID eventData,
                                          LPVOID context) {
    auto* self = static_cast<ServiceDispatcher*>(context);
    return self->handler(control, eventType, eventData);
}

platform::Status ServiceDispatcher::Registration() const {
    return FromWin32(registrationError.load(), "RegisterServiceCtrlHandlerEx");
}

platform::Status ServiceDispatcher::SetStatus(const platform::ServiceStatusReport& status) {
    SERVICE_STATUS_HANDLE handle = statusHandle.load();
    if (handle == nullptr) return FromWin32(ERROR_INVALID_HANDLE, "no control handler is registered");
    SERVICE_STATUS raw{};
    raw.dwServiceType = status.serviceType;
    raw.dwCurrentState = status.currentState;
    raw.dwControlsAccepted = status.controlsAccepted;
    raw.dwWin32ExitCode = status.win32ExitCode;
    raw.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    raw.dwCheckPoint = status.checkPoint;
    raw.dwWaitHint = status.waitHint;
    return FromWin32(SetServiceStatus(handle, &raw) ? 0 : GetLastError(), "SetServiceStatus");
}

}  // namespace platform::windows
