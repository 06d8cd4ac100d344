/*
 * Rethrows the exception being handled to sort it by type, so one function serves any catch block.
 */
#include "platform/exception_code.h"

#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "platform/win32_error.h"

platform::Status DescribeCurrentException() {
    using platform::Status;
    try {
        // With no exception being handled, this rethrow would end the process through
        // std::terminate.
        throw;
    } catch (const std::system_error& e) {
        // Thread creation under a task limit ends here with EAGAIN.
        const bool isErrno = e.code().category() == std::generic_category() ||
                             e.code().category() == std::system_category();
        // Another category's numbers are not errno values, so they are not translated.
        return Status::FromReportedCode(isErrno ? win32::FromErrno(e.code().value()) : win32::kGenFailure,
                                        std::string("unexpected error: ") + e.what());
    } catch (const std::bad_alloc&) {
        // Must stay ahead of the std::exception handler, which would also match std::bad_alloc.
        return Status::FromReportedCode(win32::kNotEnoughMemory, "out of memory");
    } catch (const std::exception& e) {
        return Status::FromReportedCode(win32::kGenFailure, std::string("unexpected error: ") + e.what());
    } catch (...) {
        return Status::FromReportedCode(win32::kGenFailure, "unexpected error of an unknown kind");
    }
}
