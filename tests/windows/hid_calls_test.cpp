// The HID backend against a scripted driver: what real Windows does that
// Wine does not show (sharing violations, a read that completes just before
// its cancel, notification paths in another letter case), played through
// the backend's seam of Win32 calls.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/orvel_device.h"
#include "device/receiver_choice.h"
#include "platform/windows/hid_calls.h"
#include "platform/windows/setupapi_hid.h"

using namespace platform::windows;
using namespace std::chrono_literals;

namespace {

// The NTSTATUS values a completed OVERLAPPED record carries.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;

// The longest any scripted wait really waits: a wait without limit that
// would never end is recorded as stuck instead of hanging the test.
constexpr DWORD kStuckMs = 5000;

// Plays the HID class driver and the other programs on the machine. Handles
// are numbers no object of the process has; the OVERLAPPED records' events are real
// (the backend makes them), so a completion really wakes the waiting thread.
class ScriptedDriver final : public HidCalls {
public:
    struct Open {
        std::wstring path;
        DWORD access = 0;
        DWORD share = 0;
        DWORD flags = 0;
    };

    // An interface with its identifiers.
    void Add(const std::wstring& path, USHORT vendorId, USHORT productId) {
        std::lock_guard<std::mutex> hold(mutex);
        interfaces[path] = {vendorId, productId, {}};
    }
    // Another program opens the interface: true when Windows lets it.
    bool OpenElsewhere(const std::wstring& path, DWORD access, DWORD share) {
        std::lock_guard<std::mutex> hold(mutex);
        Interface& i = interfaces.at(path);
        if (!Compatible(i, access, share)) return false;
        if (Checked(access)) i.holders.push_back({access, share});
        return true;
    }

    // What happens when the backend reads identifiers (the probe is open
    // then) or starts a read (before the read is pending).
    std::function<void()> onGetIds;
    std::function<void()> onReadStarted;
    // A wait with a limit runs out, and the pending read completes with
    // this report in the moment before the cancel reaches it.
    std::vector<uint8_t> completeAfterTimeOut;

    std::vector<Open> Opens() const {
        std::lock_guard<std::mutex> hold(mutex);
        return opens;
    }
    size_t OpenHandles() const {
        std::lock_guard<std::mutex> hold(mutex);
        return handles.size();
    }
    std::vector<DWORD> Waits() const {
        std::lock_guard<std::mutex> hold(mutex);
        return waits;
    }
    size_t ReadsStarted() const {
        std::lock_guard<std::mutex> hold(mutex);
        return readsStarted;
    }
    bool Stuck() const { return stuck; }

    HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, DWORD flags) const override {
        std::lock_guard<std::mutex> hold(mutex);
        opens.push_back({path, access, share, flags});
        auto it = interfaces.find(path);
        if (it == interfaces.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        if (!Compatible(it->second, access, share)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
        if (Checked(access)) it->second.holders.push_back({access, share});
        const HANDLE h =
            reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x40000000 + 4 * nextHandle++));
        handles[h] = {path, access, share};
        return h;
    }

    BOOL CloseHandle(HANDLE h) const override {
        std::lock_guard<std::mutex> hold(mutex);
        auto it = handles.find(h);
        if (it == handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (Checked(it->second.access)) {
            auto& holders = interfaces.at(it->second.path).holders;
            for (auto hit = holders.begin(); hit != holders.end(); ++hit) {
                if (hit->first == it->second.access && hit->second == it->second.share) {
                    holders.erase(hit);
                    break;
                }
            }
        }
        handles.erase(it);
        return TRUE;
    }

    BOOL GetIds(HANDLE h, USHORT& vendorId, USHORT& productId) const override {
        if (onGetIds) onGetIds();
        std::lock_guard<std::mutex> hold(mutex);
        auto it = handles.find(h);
        if (it == handles.end()) return FALSE;
        const Interface& i = interfaces.at(it->second.path);
        vendorId = i.vendorId;
        productId = i.productId;
        return TRUE;
    }

    BOOL ReadFile(HANDLE h, void* buffer, DWORD length, OVERLAPPED* overlapped) const override {
        if (onReadStarted) onReadStarted();
        std::lock_guard<std::mutex> hold(mutex);
        ++readsStarted;
        overlapped->Internal = kStatusPending;
        pending.push_back({h, overlapped, static_cast<uint8_t*>(buffer), length});
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    BOOL WriteFile(HANDLE, const void*, DWORD length, OVERLAPPED* overlapped) const override {
        overlapped->Internal = kStatusSuccess;
        overlapped->InternalHigh = length;
        SetEvent(overlapped->hEvent);
        return TRUE;
    }

    DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs) const override {
        {
            std::lock_guard<std::mutex> hold(mutex);
            waits.push_back(timeoutMs);
            if (timeoutMs != INFINITE && !completeAfterTimeOut.empty()) {
                // The wait has run out; the report arrives before the cancel.
                CompleteFirst(completeAfterTimeOut);
                return WAIT_TIMEOUT;
            }
        }
        const DWORD r = ::WaitForSingleObject(object, std::min<DWORD>(timeoutMs, kStuckMs));
        if (r == WAIT_TIMEOUT && timeoutMs == INFINITE) {
            stuck = true;
            return WAIT_FAILED;
        }
        return r;
    }

    BOOL CancelIoEx(HANDLE h, OVERLAPPED* overlapped) const override {
        std::lock_guard<std::mutex> hold(mutex);
        bool any = false;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->handle != h || (overlapped != nullptr && it->overlapped != overlapped)) {
                ++it;
                continue;
            }
            it->overlapped->InternalHigh = 0;
            it->overlapped->Internal = kStatusCancelled;
            SetEvent(it->overlapped->hEvent);
            it = pending.erase(it);
            any = true;
        }
        if (!any) SetLastError(ERROR_NOT_FOUND);
        return any ? TRUE : FALSE;
    }

    BOOL GetOverlappedResult(HANDLE, OVERLAPPED* overlapped, DWORD* transferred,
                             BOOL wait) const override {
        if (overlapped->Internal == kStatusPending) {
            if (!wait) {
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            if (::WaitForSingleObject(overlapped->hEvent, kStuckMs) != WAIT_OBJECT_0) {
                stuck = true;
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
        }
        if (overlapped->Internal == kStatusCancelled) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
        return TRUE;
    }

private:
    struct Interface {
        USHORT vendorId = 0;
        USHORT productId = 0;
        std::vector<std::pair<DWORD, DWORD>> holders;  // access, share
    };
    struct Handle {
        std::wstring path;
        DWORD access = 0;
        DWORD share = 0;
    };
    struct Pending {
        HANDLE handle;
        OVERLAPPED* overlapped;
        uint8_t* buffer;
        DWORD length;
    };

    // Windows checks and records the sharing of opens that ask for data
    // access; an open that asks for none (0) takes part in neither.
    static bool Checked(DWORD access) { return (access & (GENERIC_READ | GENERIC_WRITE)) != 0; }
    static bool Compatible(const Interface& i, DWORD access, DWORD share) {
        if (!Checked(access)) return true;
        for (const auto& [heldAccess, heldShare] : i.holders) {
            if ((access & GENERIC_READ) && !(heldShare & FILE_SHARE_READ)) return false;
            if ((access & GENERIC_WRITE) && !(heldShare & FILE_SHARE_WRITE)) return false;
            if ((heldAccess & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
            if ((heldAccess & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
        }
        return true;
    }

    void CompleteFirst(const std::vector<uint8_t>& report) const {
        if (pending.empty()) return;
        const Pending p = pending.front();
        pending.erase(pending.begin());
        const DWORD n = std::min<DWORD>(p.length, static_cast<DWORD>(report.size()));
        std::memcpy(p.buffer, report.data(), n);
        p.overlapped->InternalHigh = n;
        p.overlapped->Internal = kStatusSuccess;
        SetEvent(p.overlapped->hEvent);
    }

    mutable std::mutex mutex;
    mutable std::map<std::wstring, Interface> interfaces;
    mutable std::map<HANDLE, Handle> handles;
    mutable std::vector<Open> opens;
    mutable std::vector<Pending> pending;
    mutable std::vector<DWORD> waits;
    mutable size_t readsStarted = 0;
    mutable unsigned nextHandle = 1;
    mutable std::atomic<bool> stuck{false};
};

constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

const wchar_t kMouse[] =
    L"\\\\?\\hid#vid_845e&pid_0001#1&2d595ca7&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const wchar_t kReceiver[] =
    L"\\\\?\\hid#vid_1234&pid_5678#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const char kReceiverPath[] =
    "\\\\?\\hid#vid_1234&pid_5678#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// The same interface as a device-interface notification names it.
const char kReceiverNotified[] =
    "\\\\?\\HID#VID_1234&PID_5678#7&1A2B3C4D&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}";

std::string Ascii(const wchar_t* text) {
    std::string out;
    for (; *text != L'\0'; ++text) out.push_back(static_cast<char>(*text));
    return out;
}

// An interface opened through the backend, with the driver's handles.
struct Opened {
    ScriptedDriver driver;
    SetupApiHidBackend backend{driver};
    std::unique_ptr<hid::HidInterface> device;

    Opened() {
        driver.Add(kReceiver, 0x1234, 0x5678);
        device = backend.OpenAndMatch(kReceiverPath, 0x1234, 0x5678);
    }
};

}  // namespace

// Looking at an interface's identifiers takes nothing from the program that
// uses it; only the interface that matches is held exclusively.
TEST(SetupApiHidProbe, ProbingLeavesOtherProgramsTheirDevices) {
    ScriptedDriver driver;
    driver.Add(kMouse, 0x845E, 0x0001);
    driver.Add(kReceiver, 0x1234, 0x5678);
    // A program already using the mouse, and one that opens it while the
    // backend looks at its identifiers.
    ASSERT_TRUE(driver.OpenElsewhere(kMouse, kReadWrite, kShared));
    bool laterOpenWorked = false;
    driver.onGetIds = [&] {
        driver.onGetIds = nullptr;
        laterOpenWorked = driver.OpenElsewhere(kMouse, kReadWrite, kShared);
    };
    SetupApiHidBackend backend(driver);
    EXPECT_EQ(backend.OpenAndMatch(Ascii(kMouse), 0x1234, 0x5678), nullptr);
    EXPECT_TRUE(laterOpenWorked)
        << "another program's open met a sharing violation during the probe";
    for (const auto& open : driver.Opens()) {
        EXPECT_EQ(open.access, 0u) << "a mismatching interface is only probed";
        EXPECT_EQ(open.share, kShared);
    }
    EXPECT_EQ(driver.OpenHandles(), 0u);

    auto device = backend.OpenAndMatch(kReceiverPath, 0x1234, 0x5678);
    ASSERT_NE(device, nullptr);
    const auto opens = driver.Opens();
    ASSERT_GE(opens.size(), 2u);
    const auto& last = opens.back();
    EXPECT_EQ(last.path, kReceiver);
    EXPECT_EQ(last.access, kReadWrite);
    EXPECT_EQ(last.share, 0u) << "the match is held exclusively";
    EXPECT_EQ(last.flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
    EXPECT_EQ(driver.OpenHandles(), 1u) << "the probe's handle is closed";
    EXPECT_FALSE(driver.OpenElsewhere(kReceiver, GENERIC_READ, kShared));
    device.reset();
    EXPECT_EQ(driver.OpenHandles(), 0u);
}

TEST(SetupApiHidProbe, AMatchAnotherProgramHoldsDoesNotOpenAndLeavesNoHandle) {
    ScriptedDriver driver;
    driver.Add(kReceiver, 0x1234, 0x5678);
    ASSERT_TRUE(driver.OpenElsewhere(kReceiver, GENERIC_READ, kShared));
    SetupApiHidBackend backend(driver);
    EXPECT_EQ(backend.OpenAndMatch(kReceiverPath, 0x1234, 0x5678), nullptr);
    EXPECT_EQ(driver.OpenHandles(), 0u);
    // A path that names nothing opens nothing.
    EXPECT_EQ(backend.OpenAndMatch("\\\\?\\hid#gone", 0x1234, 0x5678), nullptr);
    EXPECT_EQ(driver.OpenHandles(), 0u);
}

// Telling receivers apart takes nothing from the program that holds one:
// the probe asks for no access, shares everything and closes at once; the
// location is the device instance path Device Manager shows, in any case.
TEST(SetupApiHidProbe, AProbeReadsTheIdentityWithoutTakingTheInterface) {
    ScriptedDriver driver;
    driver.Add(kMouse, 0x845E, 0x0001);
    driver.Add(kReceiver, 0x1234, 0x5678);
    ASSERT_TRUE(driver.OpenElsewhere(kReceiver, kReadWrite, 0));  // another instance holds it
    SetupApiHidBackend backend(driver);
    hid::InterfaceIdentity identity;
    EXPECT_FALSE(backend.Probe(Ascii(kMouse), 0x1234, 0x5678, identity));
    ASSERT_TRUE(backend.Probe(kReceiverPath, 0x1234, 0x5678, identity));
    EXPECT_EQ(identity.path, kReceiverPath);
    EXPECT_EQ(identity.location, "HID\\VID_1234&PID_5678\\7&1A2B3C4D&0&0000");
    for (const auto& open : driver.Opens()) {
        EXPECT_EQ(open.access, 0u);
        EXPECT_EQ(open.share, kShared);
    }
    EXPECT_EQ(driver.OpenHandles(), 0u);
    ReceiverChoice choice;
    std::string error;
    ASSERT_TRUE(ParseReceiverChoice("path=hid\\vid_1234&pid_5678\\7&1a2b3c4d&0&0000", choice, error));
    EXPECT_TRUE(ChoiceMatches(choice, identity, backend));
}

// A read whose report came in the moment between the end of its wait and
// the cancel has completed: its bytes are the caller's.
TEST(SetupApiHidRead, AReadThatCompletedBeforeItsCancelKeepsTheReport) {
    Opened o;
    ASSERT_NE(o.device, nullptr);
    o.driver.completeAfterTimeOut = {1, 0x11, 0x22, 0x33};
    uint8_t buffer[10] = {};
    size_t n = 0;
    ASSERT_EQ(o.device->Read(buffer, sizeof buffer, 40, n).kind(), platform::ErrorKind::kOk);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 0x33);

    // Nothing came: the cancelled read is a time-out with no byte count.
    o.driver.completeAfterTimeOut.clear();
    n = 777;
    EXPECT_EQ(o.device->Read(buffer, sizeof buffer, 40, n).kind(), platform::ErrorKind::kTimeout);
    EXPECT_EQ(n, 777u);
    EXPECT_FALSE(o.driver.Stuck());
    EXPECT_EQ(o.driver.OpenHandles(), 1u);
}

// The reader sleeps in its read until a report comes or the closing side
// cancels it; it does not poll.
TEST(SetupApiHidRead, AReadWithoutLimitEndsWhenTheClosingSideCancelsIt) {
    Opened o;
    ASSERT_NE(o.device, nullptr);
    ASSERT_TRUE(o.device->CanCancelReads());
    uint8_t buffer[10] = {};
    auto reader = std::async(std::launch::async, [&] {
        size_t n = 0;
        return o.device->Read(buffer, sizeof buffer, 0xFFFFFFFFu, n);
    });
    while (o.driver.ReadsStarted() < 1) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "the read returned by itself";
    o.device->CancelReads();
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kStuckMs + 2000)),
              std::future_status::ready);
    EXPECT_EQ(reader.get().kind(), platform::ErrorKind::kTimeout);
    EXPECT_FALSE(o.driver.Stuck());
    for (const DWORD w : o.driver.Waits()) EXPECT_EQ(w, INFINITE) << "the read polled";

    // Cancelled stays cancelled: a later read ends at once.
    size_t n = 0;
    EXPECT_EQ(o.device->Read(buffer, sizeof buffer, 0xFFFFFFFFu, n).kind(), platform::ErrorKind::kTimeout);
    EXPECT_FALSE(o.driver.Stuck());
}

// The closing side's cancel can come after the reader looked at the stop
// flag but before its read was pending, when there is nothing to cancel yet.
TEST(SetupApiHidRead, ACancelJustBeforeTheReadIsPendingStillEndsIt) {
    Opened o;
    ASSERT_NE(o.device, nullptr);
    o.driver.onReadStarted = [&] {
        o.driver.onReadStarted = nullptr;
        o.device->CancelReads();
    };
    uint8_t buffer[10] = {};
    size_t n = 0;
    EXPECT_EQ(o.device->Read(buffer, sizeof buffer, 0xFFFFFFFFu, n).kind(), platform::ErrorKind::kTimeout);
    EXPECT_FALSE(o.driver.Stuck()) << "the read waited on after the cancel";
}

// SetupAPI lists an interface in lower case; its removal's notification
// names it in upper case. Both are one interface to Windows.
TEST(SetupApiHidPaths, ARemovalNamedInAnotherCaseClosesTheReceiver) {
    ScriptedDriver driver;
    driver.Add(kReceiver, 0x1234, 0x5678);
    SetupApiHidBackend backend(driver);
    EXPECT_TRUE(backend.SamePath(kReceiverPath, kReceiverNotified));
    EXPECT_TRUE(backend.SamePath(kReceiverPath, kReceiverPath));
    for (const char* other :
         {"\\\\?\\hid#vid_1234&pid_5678#7&1a2b3c4d&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}",
          "\\\\?\\hid#vid_1234&pid_5678", ""}) {
        EXPECT_FALSE(backend.SamePath(kReceiverPath, other)) << other;
    }

    OrvelDevice device(backend, 0x1234, 0x5678);
    ASSERT_TRUE(device.Open(kReceiverPath));
    device.CloseIfPath(
        "\\\\?\\HID#VID_1234&PID_5678#7&1A2B3C4D&0&0001#{4D1E55B2-F16F-11CF-88CB-001111000030}");
    EXPECT_TRUE(device.IsOpen()) << "another interface's removal closed the receiver";
    device.CloseIfPath(kReceiverNotified);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(driver.OpenHandles(), 0u);
}
