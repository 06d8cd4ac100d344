/*
 * Puts a rights check in front of the work that each system does in its own way. A public call
 * compares the rights its handle was made with against those the operation needs, then passes on
 * to a protected virtual such as Create, Launch or ReadStatus. A refusal comes back as a failed
 * Status before that virtual is reached. The Accepts queries and WaitForState are built on
 * QueryStatus, so its check covers them too.
 */
#include "service/service_registry.h"

#include "platform/win32_error.h"
#include "platform/wipe.h"

using platform::ErrorKind;
using platform::Status;

namespace {

// `what` opens the message: the operation for a database, the service's name for a handle.
Status AccessDenied(const char* what) {
    return Status::Failure(ErrorKind::kAccessDenied, win32::kAccessDenied,
                           std::string(what) + ": the right was not asked for");
}

}  // namespace

Status ServiceDatabase::Lock() {
    if ((access & svc::kManagerLock) == 0) return AccessDenied("lock the service database");
    return LockDatabase();
}

Status ServiceDatabase::CreateService(NewService& request, uint32_t desiredAccess,
                                      std::unique_ptr<RegisteredService>& service) {
    Status status = (access & svc::kManagerCreateService) == 0
                        ? AccessDenied("create a service")
                        : Create(request, desiredAccess, service);
    // Wiped after Create, which takes the request with the password in it, and also when the right
    // was missing and Create never ran.
    platform::WipeString(request.password);
    return status;
}

Status ServiceDatabase::EnumServices(uint32_t serviceType, uint32_t serviceState,
                                     const ServiceEnumCallback& callback) {
    if ((access & svc::kManagerEnumerateService) == 0) return AccessDenied("list the services");
    return ListServices(serviceType, serviceState, callback);
}

// A combined mask needs all its bits: with access 0x0004, a `right` of 0x0014 leaves 0x0004 and is
// refused.
Status RegisteredService::Require(uint32_t right) const {
    return (access & right) == right ? Status() : AccessDenied(name.c_str());
}

Status RegisteredService::Delete() {
    if (Status s = Require(svc::kDelete); !s) return s;
    return Remove();
}

Status RegisteredService::Start(const std::vector<std::string>& args) {
    if (Status s = Require(svc::kServiceStart); !s) return s;
    return Launch(args);
}

Status RegisteredService::QueryStatus(svc::ServiceStatus& status) {
    if (Status s = Require(svc::kServiceQueryStatus); !s) return s;
    return ReadStatus(status);
}

Status RegisteredService::QueryStatusEx(svc::ServiceStatusProcess& status) {
    if (Status s = Require(svc::kServiceQueryStatus); !s) return s;
    return ReadProcessStatus(status);
}

Status RegisteredService::AcceptsStop(bool& accepts) {
    svc::ServiceStatus status;
    if (Status s = QueryStatus(status); !s) return s;
    // Set after the query has succeeded, so a failure leaves the caller's value alone.
    accepts = (status.controlsAccepted & svc::kAcceptStop) != 0;
    return Status();
}

Status RegisteredService::AcceptsPauseContinue(bool& accepts) {
    svc::ServiceStatus status;
    if (Status s = QueryStatus(status); !s) return s;
    accepts = (status.controlsAccepted & svc::kAcceptPauseContinue) != 0;
    return Status();
}

Status RegisteredService::AcceptsShutdown(bool& accepts) {
    svc::ServiceStatus status;
    if (Status s = QueryStatus(status); !s) return s;
    accepts = (status.controlsAccepted & svc::kAcceptShutdown) != 0;
    return Status();
}

// The state is read before the clock is looked at, so even a timeout of 0 polls once. A failed
// query ends the wait at once with its own status.
Status RegisteredService::WaitForState(uint32_t timeoutMs, uint32_t desiredState,
                                       uint32_t pollIntervalMs) {
    const uint32_t start = clock.TickCount();
    for (;;) {
        svc::ServiceStatus status;
        if (Status s = QueryStatus(status); !s) return s;
        if (status.currentState == desiredState) return Status();
        clock.SleepMs(pollIntervalMs);
        // The comparison is strict: with a limit of 1000, exact sleeps of 250 and instant queries,
        // it polls at 0, 250, 500, 750 and 1000 and gives up at 1250.
        if (timeoutMs != svc::kInfinite && ElapsedMs(clock.TickCount(), start) > timeoutMs)
            return Status::Failure(
                ErrorKind::kTimeout, win32::kTimeout,
                "wait for " + name + " to reach state " + std::to_string(desiredState));
    }
}

Status RegisteredService::QueryConfig(ServiceConfig& config) {
    if (Status s = Require(svc::kServiceQueryConfig); !s) return s;
    // Cleared so that fields ReadConfig does not fill hold defaults, not a previous service's
    // values.
    config = ServiceConfig{};
    return ReadConfig(config);
}

Status RegisteredService::QueryDescription(std::string& description) {
    if (Status s = Require(svc::kServiceQueryConfig); !s) return s;
    return ReadDescription(description);
}

Status RegisteredService::ChangeDescription(const std::string& description) {
    if (Status s = Require(svc::kServiceChangeConfig); !s) return s;
    return WriteDescription(description);
}

Status RegisteredService::EnumDependents(uint32_t serviceState,
                                         const ServiceEnumCallback& callback) {
    if (Status s = Require(svc::kServiceQueryStatus); !s) return s;
    return ListDependents(serviceState, callback);
}
