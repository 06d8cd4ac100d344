#include "platform/windows/setupapi_hid.h"
#include "platform/system_hid.h"

// SetupAPI before the HID headers; mingw-w64's hidsdi.h declares its
// functions without C linkage of their own.
#include <setupapi.h>
#include <winternl.h>
extern "C" {
#include <hidsdi.h>
}

#include <climits>
#include <vector>

#include "platform/win32_error.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_status.h"

namespace platform::windows {
namespace {

Status TooLong() {
    return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                           "the report is too long");
}

// The interface list of one enumeration, released on every path.
class DeviceInfoList {
public:
    explicit DeviceInfoList(const GUID& guid)
        : list(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
    ~DeviceInfoList() {
        if (list != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(list);
    }
    DeviceInfoList(const DeviceInfoList&) = delete;
    DeviceInfoList& operator=(const DeviceInfoList&) = delete;
    bool Valid() const { return list != INVALID_HANDLE_VALUE; }
    HDEVINFO Get() const { return list; }

private:
    HDEVINFO list;
};

bool InterfacePath(HDEVINFO list, const GUID& guid, DWORD index, std::string& path) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(list, nullptr, &guid, index, &data)) return false;
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return false;
    // The record is variable-sized; a vector of its size keeps it aligned
    // enough (DWORD then WCHARs) and owned.
    std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(list, &data, detail, size, nullptr, nullptr)) return false;
    path = Narrow(detail->DevicePath);
    return true;
}

// An unnamed auto-reset event for one transfer, closed on every path.
class CompletionEvent {
public:
    CompletionEvent() : handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~CompletionEvent() {
        if (handle != nullptr) CloseHandle(handle);
    }
    CompletionEvent(const CompletionEvent&) = delete;
    CompletionEvent& operator=(const CompletionEvent&) = delete;
    HANDLE Get() const { return handle; }

private:
    HANDLE handle;
};

}  // namespace

std::vector<std::string> SetupApiHidBackend::ListInterfaces() {
    GUID guid;
    HidD_GetHidGuid(&guid);
    std::vector<std::string> paths;
    DeviceInfoList list(guid);
    if (!list.Valid()) return paths;
    // The walk ends at the first interface that cannot be read.
    for (DWORD i = 0; i < hid::kMaxInterfaces; ++i) {
        std::string path;
        if (!InterfacePath(list.Get(), guid, i, path)) break;
        paths.push_back(std::move(path));
    }
    return paths;
}

std::unique_ptr<hid::HidInterface> SetupApiHidBackend::OpenAndMatch(const std::string& path,
                                                                    uint16_t vendorId,
                                                                    uint16_t productId) {
    const std::wstring wide = Widen(path);
    // The identifiers are read through a handle that asks for no access and
    // shares everything: it takes no part in sharing checks, so a program
    // opening its own device at this moment is not refused, and the
    // interfaces the system holds (keyboards, mice) answer as well.
    {
        const HANDLE probe =
            calls.CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
        if (probe == INVALID_HANDLE_VALUE) return nullptr;
        USHORT vid = 0, pid = 0;
        const BOOL read = calls.GetIds(probe, vid, pid);
        calls.CloseHandle(probe);
        if (!read || vid != vendorId || pid != productId) return nullptr;
    }
    // Only the match is held, and exclusively: share mode 0.
    const HANDLE h =
        calls.CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, FILE_FLAG_OVERLAPPED);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32HidInterface>(h, calls);
}

namespace {

// The device instance path an interface path names, as Device Manager shows
// it: "\\?\hid#vid_1234&pid_5678#7&2a1b&0&0000#{guid}" is
// "HID\VID_1234&PID_5678\7&2A1B&0&0000". The path itself when it has
// another form.
std::string InstancePath(const std::string& path) {
    std::string rest = path;
    if (rest.rfind("\\\\?\\", 0) == 0) rest.erase(0, 4);
    const size_t guid = rest.rfind("#{");
    if (guid == std::string::npos || rest.find('\\') != std::string::npos) return path;
    rest.erase(guid);
    for (char& c : rest) {
        if (c == '#') c = '\\';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return rest;
}

}  // namespace

bool SetupApiHidBackend::Probe(const std::string& path, uint16_t vendorId, uint16_t productId,
                               hid::InterfaceIdentity& identity) {
    const std::wstring wide = Widen(path);
    const HANDLE probe = calls.CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (probe == INVALID_HANDLE_VALUE) return false;
    USHORT vid = 0, pid = 0;
    const bool matches = calls.GetIds(probe, vid, pid) && vid == vendorId && pid == productId;
    std::string serial;
    if (matches) {
        wchar_t text[256] = {};
        if (HidD_GetSerialNumberString(probe, text, sizeof text)) {
            text[255] = L'\0';
            serial = Narrow(text);
        }
    }
    calls.CloseHandle(probe);
    if (!matches) return false;
    identity = {path, serial, InstancePath(path)};
    return true;
}

bool SetupApiHidBackend::SamePath(const std::string& a, const std::string& b) const {
    // The notifications and SetupAPI spell one interface path in different
    // letter case; Windows compares such names without regard to case.
    const std::wstring wa = Widen(a), wb = Widen(b);
    if (wa.size() > INT_MAX || wb.size() > INT_MAX) return false;
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

Win32HidInterface::~Win32HidInterface() { calls.CloseHandle(handle); }

bool Win32HidInterface::GetIds(uint16_t& vendorId, uint16_t& productId) {
    USHORT vid = 0, pid = 0;
    if (!calls.GetIds(handle, vid, pid)) return false;
    vendorId = vid;
    productId = pid;
    return true;
}

platform::Status Win32HidInterface::GetReportLengths(hid::ReportLengths& lengths) {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(handle, &preparsed))
        return FromWin32(GetLastError(), "read the report descriptor");
    HIDP_CAPS caps{};
    const bool ok = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(preparsed);
    if (!ok) {
        return Status::Failure(ErrorKind::kInvalidData, win32::kInvalidData,
                               "the report descriptor cannot be read");
    }
    lengths.input = caps.InputReportByteLength;
    lengths.output = caps.OutputReportByteLength;
    lengths.feature = caps.FeatureReportByteLength;
    return {};
}

uint16_t Win32HidInterface::GetInputBufferCount() {
    ULONG count = 0;
    if (!HidD_GetNumInputBuffers(handle, &count) || count == 0) return hid::kInputBufferCount;
    return count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
}

bool Win32HidInterface::SetInputBufferCount(uint32_t count) {
    return HidD_SetNumInputBuffers(handle, count) != FALSE;
}

void Win32HidInterface::CancelReads() {
    // The flag first: a read issued after the cancel below looks at it once
    // it is pending and cancels itself, so no read can slip between the two.
    cancelled.store(true);
    calls.CancelIoEx(handle, nullptr);
}

Status Win32HidInterface::Transfer(bool read, uint8_t* buffer, size_t length, uint32_t timeoutMs,
                                   size_t& transferred) {
    if (length > MAXDWORD) return TooLong();
    if (read && cancelled.load()) return hid::TimedOut();
    const char* what = read ? "read an input report" : "write an output report";
    CompletionEvent done;
    if (done.Get() == nullptr) return FromWin32(GetLastError(), what);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.Get();
    const BOOL started =
        read ? calls.ReadFile(handle, buffer, static_cast<DWORD>(length), &overlapped)
             : calls.WriteFile(handle, buffer, static_cast<DWORD>(length), &overlapped);
    if (!started) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return FromWin32(error, what);
    }
    if (read && cancelled.load()) calls.CancelIoEx(handle, &overlapped);
    const DWORD wait = calls.WaitForSingleObject(done.Get(), timeoutMs);
    // Time-out or a failed wait: cancel. Either way the driver is done with
    // the buffer and the record only once the result is in, and a transfer
    // that completed before the cancel reached it keeps what it moved.
    if (wait != WAIT_OBJECT_0) calls.CancelIoEx(handle, &overlapped);
    DWORD n = 0;
    if (calls.GetOverlappedResult(handle, &overlapped, &n, TRUE)) {
        transferred = n;
        return {};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED && wait != WAIT_FAILED) return hid::TimedOut();
    return FromWin32(error, what);
}

Status Win32HidInterface::Read(uint8_t* buffer, size_t length, uint32_t timeoutMs,
                               size_t& bytesRead) {
    size_t n = 0;
    Status status = Transfer(true, buffer, length, timeoutMs, n);
    if (status.ok()) bytesRead = n;
    return status;
}

Status Win32HidInterface::Write(const uint8_t* buffer, size_t length, uint32_t timeoutMs) {
    std::vector<uint8_t> copy(buffer, buffer + length);
    size_t n = 0;
    return Transfer(false, copy.data(), copy.size(), timeoutMs, n);
}

Status Win32HidInterface::GetFeature(uint8_t* buffer, size_t length) {
    if (length > ULONG_MAX) return TooLong();
    if (!HidD_GetFeature(handle, buffer, static_cast<ULONG>(length)))
        return FromWin32(GetLastError(), "get a feature report");
    return {};
}

Status Win32HidInterface::SetFeature(const uint8_t* buffer, size_t length) {
    if (length > ULONG_MAX) return TooLong();
    std::vector<uint8_t> copy(buffer, buffer + length);
    if (!HidD_SetFeature(handle, copy.data(), static_cast<ULONG>(copy.size())))
        return FromWin32(GetLastError(), "set a feature report");
    return {};
}

Status Win32HidInterface::FlushQueue() {
    if (!HidD_FlushQueue(handle)) return FromWin32(GetLastError(), "discard queued input reports");
    return {};
}

Status Win32HidInterface::GetSerialNumber(std::string& serial) {
    wchar_t text[256] = {};
    if (!HidD_GetSerialNumberString(handle, text, sizeof text))
        return FromWin32(GetLastError(), "read the serial number");
    text[255] = L'\0';
    serial = Narrow(text);
    return {};
}

}  // namespace platform::windows

namespace hid {

std::unique_ptr<HidBackend> MakeSystemHidBackend(DescriptorParser) {
    return std::make_unique<platform::windows::SetupApiHidBackend>();
}
std::unique_ptr<DeviceWatcher> MakeSystemDeviceWatcher() { return nullptr; }
const char* SystemHidName() { return "SetupAPI"; }

}  // namespace hid
