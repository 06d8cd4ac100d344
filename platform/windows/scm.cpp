/*
 * Wraps the Windows service manager calls so that callers see UTF-8 strings and plain records. A
 * ServiceControlManager must be open before a ServiceHandle can open or create a service through
 * it, and that handle must be held before the service is started, queried or deleted. Answers of
 * unknown size go through a growing buffer; their strings point into that buffer, so they are
 * copied out before it is freed or reused.
 */
#include "platform/windows/scm.h"

#include "platform/windows/wide_text.h"
#include "platform/wipe.h"

namespace platform::windows {
namespace {

std::string Utf8(const wchar_t* text) { return text == nullptr ? std::string() : Narrow(text); }

// A wide copy of a secret, wiped when it goes out of scope, on every path.
class WipedWide {
public:
    explicit WipedWide(const std::string& text) : text(Widen(text)) {}
    ~WipedWide() { WipeMemory(text.data(), text.size() * sizeof(wchar_t)); }
    WipedWide(const WipedWide&) = delete;
    WipedWide& operator=(const WipedWide&) = delete;
    // An empty text means no password, which CreateServiceW expects as null. The pointer is good
    // only while this object lives.
    const wchar_t* OrNull() const { return text.empty() ? nullptr : text.c_str(); }

private:
    std::wstring text;
};

// SERVICE_STATUS and the first seven fields of SERVICE_STATUS_PROCESS.
template <typename Raw>
ServiceStatusRecord FromStatus(const Raw& s) {
    // Both structures name these fields alike, so one template serves them. The process id and
    // flags are left alone, as SERVICE_STATUS has none.
    ServiceStatusRecord r;
    r.serviceType = s.dwServiceType;
    r.currentState = s.dwCurrentState;
    r.controlsAccepted = s.dwControlsAccepted;
    r.win32ExitCode = s.dwWin32ExitCode;
    r.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
    r.checkPoint = s.dwCheckPoint;
    r.waitHint = s.dwWaitHint;
    return r;
}

ServiceStatusRecord FromProcessStatus(const SERVICE_STATUS_PROCESS& s) {
    ServiceStatusRecord r = FromStatus(s);
    r.processId = s.dwProcessId;
    r.serviceFlags = s.dwServiceFlags;
    return r;
}

std::vector<std::string> SplitDoubleNulList(const wchar_t* list) {
    std::vector<std::string> items;
    if (list == nullptr) return items;
    // Each step passes one item and its NUL, and an empty item ends the list. For "Tcpip\0Afd\0\0"
    // the pointer moves 6, then 4, and stops on the last NUL.
    while (*list != L'\0') {
        std::wstring_view item(list);
        items.push_back(Narrow(item));
        list += item.size() + 1;
    }
    return items;
}

// A query the system answers in a buffer of the size it names: asked once
// without a buffer, then again with what it asked for. `call` gets the
// buffer, its size and where to put the size needed.
template <typename Call>
uint32_t QueryIntoBuffer(std::vector<BYTE>& buffer, uint32_t moreDataCode, Call call) {
    buffer.clear();
    // A buffer that another writer outgrew between the calls is asked for
    // again; the bound keeps a system that never settles from looping.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD needed = 0;
        // The first round passes null and size 0 and normally fails with the size in `needed`; 300
        // there makes a 300-byte buffer for the next round. If it succeeds at once, the buffer
        // stays empty.
        if (call(buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()),
                 &needed)) {
            return 0;
        }
        const DWORD error = GetLastError();
        // `moreDataCode` lets calls that report a short buffer as ERROR_MORE_DATA share this loop.
        // A call that asks for no more than it had is given up, since repeating it would change
        // nothing.
        if ((error != ERROR_INSUFFICIENT_BUFFER && error != moreDataCode) ||
            needed <= buffer.size()) {
            return error;
        }
        buffer.assign(needed, 0);
    }
    return ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace

// Items must not be empty: a reader takes an empty one for the end of the list. The NULs are added
// as single characters, because a literal L"\0" would append nothing.
std::wstring DoubleNulList(const std::vector<std::string>& items) {
    std::wstring list;
    for (const auto& item : items) {
        list += Widen(item);
        list += L'\0';
    }
    list += L'\0';
    return list;
}

ScHandle& ScHandle::operator=(ScHandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.handle, nullptr));
    return *this;
}

void ScHandle::Reset(SC_HANDLE next) {
    // Resetting to the handle already held must not close it, or a dead handle would be kept.
    if (handle != nullptr && handle != next) CloseServiceHandle(handle);
    handle = next;
}

// The members' own destructors would close the connection but not release the lock, which Close
// does first.
ServiceControlManager::~ServiceControlManager() { Close(); }

uint32_t ServiceControlManager::Open(uint32_t desiredAccess) {
    Close();
    SC_HANDLE opened = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, desiredAccess);
    if (opened == nullptr) return GetLastError();
    manager.Reset(opened);
    return 0;
}

void ServiceControlManager::Close() {
    // The lock belongs to this connection: released before it.
    Unlock();
    manager.Reset();
}

uint32_t ServiceControlManager::Lock() {
    // Locks do not nest: a second call succeeds without asking the system, and one Unlock releases
    // it.
    if (lock != nullptr) return 0;
    SC_LOCK taken = LockServiceDatabase(manager.Get());
    if (taken == nullptr) return GetLastError();
    lock = taken;
    return 0;
}

uint32_t ServiceControlManager::Unlock() {
    if (lock == nullptr) return 0;
    const BOOL ok = UnlockServiceDatabase(lock);
    // Forgotten even when the release fails, so that it is not tried again with the same lock.
    lock = nullptr;
    return ok ? 0 : GetLastError();
}

uint32_t ServiceControlManager::EnumServices(uint32_t serviceType, uint32_t serviceState,
                                             std::vector<ServiceListEntry>& entries) {
    entries.clear();
    std::vector<BYTE> buffer;
    DWORD resume = 0;
    // `resume` carries the place from call to call. The first call has no buffer, so it brings no
    // entries, only the size needed. An error partway leaves the entries gathered so far.
    for (;;) {
        DWORD needed = 0;
        DWORD count = 0;
        const BOOL ok = EnumServicesStatusExW(
            manager.Get(), SC_ENUM_PROCESS_INFO, serviceType, serviceState,
            buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
            &count, &resume, nullptr);
        const DWORD error = ok ? 0 : GetLastError();
        if (!ok && error != ERROR_MORE_DATA) return error;
        const auto* list = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        // Copied on every round, as the next call writes over the buffer the strings lie in. With
        // no buffer yet, `count` is 0 and the null list is not read.
        for (DWORD i = 0; i < count; ++i) {
            entries.push_back({Utf8(list[i].lpServiceName), Utf8(list[i].lpDisplayName),
                               FromProcessStatus(list[i].ServiceStatusProcess)});
        }
        if (ok) return 0;
        // More to come from `resume` on: a buffer that took nothing this
        // time must grow, or the walk would never end.
        if (needed > buffer.size()) {
            buffer.assign(needed, 0);
        } else if (count == 0) {
            return error;
        }
    }
}

uint32_t ServiceHandle::Open(const ServiceControlManager& manager, const std::string& serviceName,
                             uint32_t desiredAccess) {
    SC_HANDLE opened = OpenServiceW(manager.Get(), Widen(serviceName).c_str(), desiredAccess);
    if (opened == nullptr) return GetLastError();
    handle.Reset(opened);
    return 0;
}

uint32_t ServiceHandle::Create(const ServiceControlManager& manager, ServiceCreateParams& params,
                               uint32_t desiredAccess) {
    // The wide copy is made before the caller's password is wiped, and the wipe comes before the
    // system call can fail. A caller that tries again must fill in the password anew.
    const WipedWide password(params.password);
    WipeString(params.password);
    const std::wstring name = Widen(params.serviceName);
    const std::wstring displayName = Widen(params.displayName);
    const std::wstring binaryPath = Widen(params.binaryPath);
    const std::wstring group = Widen(params.loadOrderGroup);
    const std::wstring dependencies = DoubleNulList(params.dependencies);
    const std::wstring account = Widen(params.account);
    Close();
    SC_HANDLE created = CreateServiceW(
        manager.Get(), name.c_str(), displayName.c_str(), desiredAccess, params.serviceType,
        params.startType, params.errorControl, binaryPath.c_str(),
        group.empty() ? nullptr : group.c_str(), nullptr, dependencies.c_str(),
        account.empty() ? nullptr : account.c_str(), password.OrNull());
    if (created == nullptr) return GetLastError();
    handle.Reset(created);
    return 0;
}

uint32_t ServiceHandle::Start(const std::vector<std::string>& args) {
    std::vector<std::wstring> wide;
    wide.reserve(args.size());
    for (const auto& a : args) wide.push_back(Widen(a));
    std::vector<LPCWSTR> argv;
    argv.reserve(wide.size());
    // Pointers are taken only once `wide` is complete, because a vector that grows moves its
    // strings and short ones carry their text with them.
    for (const auto& w : wide) argv.push_back(w.c_str());
    // Success means the start was accepted, not that the service is running; QueryStatus shows how
    // far it got.
    if (!StartServiceW(handle.Get(), static_cast<DWORD>(argv.size()),
                       argv.empty() ? nullptr : argv.data())) {
        return GetLastError();
    }
    return 0;
}

uint32_t ServiceHandle::Control(uint32_t control, ServiceStatusRecord* status) {
    SERVICE_STATUS raw{};
    if (!ControlService(handle.Get(), control, &raw)) return GetLastError();
    // Written only on success, and without a process id, which ControlService does not report;
    // QueryStatus does.
    if (status != nullptr) *status = FromStatus(raw);
    return 0;
}

uint32_t ServiceHandle::QueryStatus(ServiceStatusRecord& status) {
    SERVICE_STATUS_PROCESS raw{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(handle.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&raw),
                              sizeof raw, &needed)) {
        return GetLastError();
    }
    status = FromProcessStatus(raw);
    return 0;
}

uint32_t ServiceHandle::QueryConfig(ServiceConfigRecord& config) {
    std::vector<BYTE> buffer;
    const uint32_t error = QueryIntoBuffer(
        buffer, ERROR_INSUFFICIENT_BUFFER, [&](BYTE* data, DWORD size, DWORD* needed) {
            return QueryServiceConfigW(handle.Get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data),
                                       size, needed);
        });
    if (error != 0) return error;
    // `raw` and its text pointers live in `buffer`, so everything is copied into `config` before
    // returning.
    const auto& raw = *reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    config.serviceType = raw.dwServiceType;
    config.startType = raw.dwStartType;
    config.errorControl = raw.dwErrorControl;
    config.binaryPath = Utf8(raw.lpBinaryPathName);
    config.loadOrderGroup = Utf8(raw.lpLoadOrderGroup);
    config.tagId = raw.dwTagId;
    config.dependencies = SplitDoubleNulList(raw.lpDependencies);
    config.serviceStartName = Utf8(raw.lpServiceStartName);
    config.displayName = Utf8(raw.lpDisplayName);
    return 0;
}

uint32_t ServiceHandle::QueryDescription(std::string& description) {
    std::vector<BYTE> buffer;
    const uint32_t error = QueryIntoBuffer(
        buffer, ERROR_INSUFFICIENT_BUFFER, [&](BYTE* data, DWORD size, DWORD* needed) {
            return QueryServiceConfig2W(handle.Get(), SERVICE_CONFIG_DESCRIPTION, data, size,
                                        needed);
        });
    if (error != 0) return error;
    description = Utf8(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription);
    return 0;
}

uint32_t ServiceHandle::ChangeDescription(const std::string& description) {
    // The record points at a private copy, as the call may not keep ours.
    std::wstring copy = Widen(description);
    // An empty description still gives a valid pointer, which deletes the stored text; a null one
    // would leave it unchanged.
    SERVICE_DESCRIPTIONW record{copy.data()};
    if (!ChangeServiceConfig2W(handle.Get(), SERVICE_CONFIG_DESCRIPTION, &record)) {
        return GetLastError();
    }
    return 0;
}

uint32_t ServiceHandle::EnumDependents(uint32_t serviceState,
                                       std::vector<ServiceListEntry>& entries) {
    entries.clear();
    std::vector<BYTE> buffer;
    // Filled by the call that succeeds. With no dependents that is the first one, so the buffer
    // stays empty and the loop below does not run.
    DWORD count = 0;
    const uint32_t error =
        QueryIntoBuffer(buffer, ERROR_MORE_DATA, [&](BYTE* data, DWORD size, DWORD* needed) {
            return EnumDependentServicesW(handle.Get(), serviceState,
                                          reinterpret_cast<ENUM_SERVICE_STATUSW*>(data), size,
                                          needed, &count);
        });
    if (error != 0) return error;
    const auto* list = reinterpret_cast<const ENUM_SERVICE_STATUSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        entries.push_back({Utf8(list[i].lpServiceName), Utf8(list[i].lpDisplayName),
                           FromStatus(list[i].ServiceStatus)});
    }
    return 0;
}

// The held handle stays open and itself keeps the service from going until Close or destruction.
uint32_t ServiceHandle::Delete() { return DeleteService(handle.Get()) ? 0 : GetLastError(); }

}  // namespace platform::windows
