#pragma once

#include <cstdint>

#include "platform/status.h"
#include "platform/win32_error.h"

// How the service's body ended: the two codes the manager hears with the
// final STOPPED (and the foreground run turns into the exit status). A clean
// end is 0 and 0.
//
// A value rather than a throw: every path out of the body says how it ended,
// and nothing between the body and the report can lose the codes on the way.
// Marked [[nodiscard]] so that a body which drops a step's end fails to
// build instead of running on.
class [[nodiscard]] ServiceExit {
public:
    ServiceExit() = default;
    static ServiceExit Clean() { return ServiceExit(); }
    // A step's failure: the manager hears the number users see for it. An ok
    // status is a clean end.
    static ServiceExit Failed(const platform::Status& status) {
        return ServiceExit(status.ReportedCode(), 0);
    }
    // A code of the service's own: the manager hears 1066 and the code.
    static ServiceExit ServiceSpecific(uint32_t serviceCode) {
        return ServiceExit(win32::kServiceSpecificError, serviceCode);
    }

    bool IsClean() const { return exitCode_ == 0 && serviceCode_ == 0; }
    uint32_t ExitCode() const { return exitCode_; }
    // 0 unless the exit code is 1066.
    uint32_t ServiceCode() const { return serviceCode_; }

    friend bool operator==(const ServiceExit& a, const ServiceExit& b) {
        return a.exitCode_ == b.exitCode_ && a.serviceCode_ == b.serviceCode_;
    }

private:
    ServiceExit(uint32_t exitCode, uint32_t serviceCode)
        : exitCode_(exitCode), serviceCode_(serviceCode) {}

    uint32_t exitCode_ = 0;
    uint32_t serviceCode_ = 0;
};
