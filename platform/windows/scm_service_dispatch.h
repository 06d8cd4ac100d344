#pragma once

#include <memory>
#include <thread>

#include "platform/mutex.h"
#include "platform/service_dispatch.h"

namespace platform::windows {

class ServiceDispatcher;
class DeviceNotification;

// platform::ServiceDispatch on the service control manager's dispatcher
// (service_dispatcher.h) and device notifications on its status handle
// (device_notification.h).
class ScmServiceDispatch final : public platform::ServiceDispatch {
public:
    ScmServiceDispatch();
    ~ScmServiceDispatch() override;

    Status Run(const std::string& serviceName, Body body, Handler handler) override;
    bool Connected() const override;
    // Its parent is services.exe, the manager's own process.
    bool StartedByManager() const override;
    Status SetStatus(const ServiceStatusReport& status) override;
    Status WatchDeviceInterfaces() override;
    void UnwatchDeviceInterfaces() override;
    Status WatchSource(Waitable source, std::function<void()> onReady) override;
    void UnwatchSource() override;

private:
    std::unique_ptr<ServiceDispatcher> dispatcher;  // only while Run runs
    Mutex notificationLock;
    const std::unique_ptr<DeviceNotification> notification PT_GUARDED_BY(notificationLock);
    // The system lets the dispatcher return once STOPPED was reported,
    // while the body's thread may still be on its way out of the body:
    // Run waits for it, so that nothing the body uses is destroyed under it.
    Mutex bodyLock;
    ConditionVariable bodyDone;
    bool bodyRunning GUARDED_BY(bodyLock) = false;
    // Held around every call of the handler and of a watched source's
    // onReady. A lock rather than a user-defined control sent to ourselves
    // through the manager: the same one-at-a-time guarantee, without an
    // access right to hold or a control the manager refuses while the
    // service is pending.
    Mutex handlerLock;
    // The watched source's waiting thread and the event that ends it.
    Mutex watchLock;
    std::thread watchThread GUARDED_BY(watchLock);
    void* watchEnd GUARDED_BY(watchLock) = nullptr;
};

}  // namespace platform::windows
