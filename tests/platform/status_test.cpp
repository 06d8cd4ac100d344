// The one result type: what callers branch on and what users are shown must
// both survive the trip up the layers.
#include "platform/status.h"

#include <gtest/gtest.h>

#include "platform/win32_error.h"

namespace {

using platform::ErrorKind;
using platform::Status;

TEST(Status, OkCarriesNothingAndFailuresKeepTheNumberUsersSee) {
    const Status ok;
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.ReportedCode(), 0u);
    EXPECT_EQ(ok.ToString(), "ok");
    // Adding context to a success leaves a success, so a caller can wrap any result without
    // testing it first.
    EXPECT_EQ(ok.WithContext("open"), ok);
    // Code 0 means success whatever text comes with it.
    EXPECT_TRUE(Status::FromReportedCode(0, "ignored").ok());

    const Status failed = Status::Failure(ErrorKind::kWrongState, win32::kServiceNotActive, "stop");
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(static_cast<bool>(failed));
    EXPECT_TRUE(failed.Is(ErrorKind::kWrongState));
    EXPECT_EQ(failed.ReportedCode(), 1062u);
    // Failure takes only the number users see, so the system code stays 0 and ToString leaves out
    // the "system" part. FromSystem below keeps both numbers and prints both.
    EXPECT_EQ(failed.SystemCode(), 0);
    EXPECT_EQ(failed.ToString(), "stop (wrong state, code 1062)");

    const Status system = Status::FromSystem(ErrorKind::kNotFound, win32::kFileNotFound, 2, "read");
    const Status within = system.WithContext("settings");
    // The newer context goes in front, so a message reads from the outer step to the inner one.
    EXPECT_EQ(within.Message(), "settings: read");
    EXPECT_EQ(within, system);  // the context changes the words, not the failure
    EXPECT_EQ(within.ToString(), "settings: read (not found, code 2, system 2)");
}

TEST(Status, TheKindFollowsFromTheNumberUsersSee) {
    // Several codes share a kind, for example both kFileNotFound and kServiceDoesNotExist give
    // kNotFound. The kind alone could not bring the number back, so the loop checks both.
    const struct {
        uint32_t code;
        ErrorKind kind;
    } cases[] = {
        {win32::kFileNotFound, ErrorKind::kNotFound},
        {win32::kServiceDoesNotExist, ErrorKind::kNotFound},
        {win32::kServiceExists, ErrorKind::kAlreadyExists},
        {win32::kAccessDenied, ErrorKind::kAccessDenied},
        {win32::kInvalidParameter, ErrorKind::kInvalidArgument},
        {win32::kInvalidData, ErrorKind::kInvalidData},
        {win32::kServiceDatabaseLocked, ErrorKind::kBusy},
        {win32::kAddressInUse, ErrorKind::kBusy},
        {win32::kTimeout, ErrorKind::kTimeout},
        {win32::kCallNotImplemented, ErrorKind::kNotSupported},
        {win32::kWouldBlock, ErrorKind::kWouldBlock},
        {win32::kDeviceNotConnected, ErrorKind::kClosed},
        {win32::kOperationAborted, ErrorKind::kAborted},
        {win32::kServiceAlreadyRunning, ErrorKind::kWrongState},
        {win32::kFailedServiceControllerConnect, ErrorKind::kUnavailable},
        {win32::kDiskFull, ErrorKind::kNoResources},
        {win32::ApplicationError(71), ErrorKind::kIoError},  // an errno with no twin
    };
    for (const auto& c : cases) {
        // No kind is passed in: the status has to derive it from the code.
        const Status s = Status::FromReportedCode(c.code);
        EXPECT_EQ(s.kind(), c.kind) << c.code;
        EXPECT_EQ(s.ReportedCode(), c.code);
    }
}

}  // namespace
