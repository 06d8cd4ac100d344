#pragma once

#include <cstdint>
#include <string>

#include "platform/service_dispatch.h"

// Values of the service interface the framework was written against: states,
// control codes, accepted-control bits and the status record.
namespace svc {
constexpr uint32_t kStopped = 1;
constexpr uint32_t kStartPending = 2;
constexpr uint32_t kStopPending = 3;
constexpr uint32_t kRunning = 4;
constexpr uint32_t kContinuePending = 5;
constexpr uint32_t kPausePending = 6;
constexpr uint32_t kPaused = 7;

constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;
constexpr uint32_t kControlParamChange = 6;
constexpr uint32_t kControlNetBindAdd = 7;
constexpr uint32_t kControlNetBindRemove = 8;
constexpr uint32_t kControlNetBindEnable = 9;
constexpr uint32_t kControlNetBindDisable = 10;
constexpr uint32_t kControlDeviceEvent = 11;
constexpr uint32_t kControlHardwareProfileChange = 12;
constexpr uint32_t kControlPowerEvent = 13;

constexpr uint32_t kAcceptStop = 0x1;
constexpr uint32_t kAcceptPauseContinue = 0x2;
constexpr uint32_t kAcceptShutdown = 0x4;

constexpr uint32_t kWin32OwnProcess = 0x10;
constexpr uint32_t kAutoStart = 2;
constexpr uint32_t kDemandStart = 3;
constexpr uint32_t kDisabled = 4;

// Rights. systemd decides by its own policy; they are kept so that callers
// read as they were written and tests can see what was asked for.
constexpr uint32_t kManagerConnect = 0x0001;
constexpr uint32_t kManagerCreateService = 0x0002;
constexpr uint32_t kManagerEnumerateService = 0x0004;
constexpr uint32_t kManagerLock = 0x0008;
constexpr uint32_t kServiceQueryConfig = 0x0001;
constexpr uint32_t kServiceChangeConfig = 0x0002;
constexpr uint32_t kServiceQueryStatus = 0x0004;
constexpr uint32_t kServiceStart = 0x0010;
constexpr uint32_t kServiceStop = 0x0020;
constexpr uint32_t kServicePauseContinue = 0x0040;
constexpr uint32_t kDelete = 0x10000;

// Device-event types carried by control 11.
constexpr uint32_t kDeviceArrival = 0x8000;
constexpr uint32_t kDeviceRemoveComplete = 0x8004;
constexpr uint32_t kDeviceTypeInterface = 5;

constexpr uint32_t kNoChange = 0xFFFFFFFFu;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The record a system's own dispatcher takes as it is.
using ServiceStatus = platform::ServiceStatusReport;
static_assert(ServiceStatus{}.serviceType == kWin32OwnProcess && ServiceStatus{}.currentState == kStopped);

struct ServiceStatusProcess {
    ServiceStatus status;
    uint32_t processId = 0;
    uint32_t serviceFlags = 0;
};
}  // namespace svc

namespace svc {
// The data of a device-event control: a device-interface broadcast with the
// interface's path (the node, e.g. /dev/hidraw3).
struct DeviceInterfaceBroadcast {
    uint32_t size = 32;
    uint32_t deviceType = kDeviceTypeInterface;
    uint32_t reserved = 0;
    std::string name;
};
}  // namespace svc
