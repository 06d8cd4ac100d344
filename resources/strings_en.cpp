// String table, English. Identifiers 14 and 16 to 24 are held for the
// framework's own use and reach no user through the default layouts.
#include "resources/string_table_data.h"

namespace resources::detail {
// Holds the English texts that LoadString returns for every language other than German. It
// compares identifiers row by row, so order does not matter for finding a text, a duplicate
// identifier would yield the first row, and a number not listed gives nullptr. The identifier is
// not the array index: 1 sits at index 0. LoadString returns a text with its placeholders still in
// it, so "%1, %2" under 15 comes back unfilled and the insertion is left to the caller.
const StringText kStringsEnglish[] = {
    {1, "CNTService::Install, Failed call to open SCM, Error:%1"},
    {2, "CNTService::Install, Failed call to lock SCM, Error:%1"},
    {3, "CNTService::Install, Failed call to CreateService, Error:%1"},
    {4, "CNTService::Install, Failed call to install service as an event log source, Error:%1"},
    {5, "CNTService::Uninstall, Failed call to open SCM, Error:%1"},
    {6, "CNTService::Uninstall, Failed call to OpenService, Error:%1"},
    {7, "CNTService::Uninstall, Failed call to WaitForStop, Error:%1"},
    {8, "CNTService::Uninstall, Failed call to DeleteService, Error:%1"},
    {9, "CNTService::Uninstall, Failed call to remove service as an event log source, Error:%1"},
    {10, "Failed to start the service, Error:%1"},
    {11, "Failed to stop the service, Error:%1"},
    {12, "Failed to continue the service, Error:%1"},
    {13, "Failed to pause the service, Error:%1"},
    {14, "CNTService::Install, Failed call to set the service description, Error:%1"},
    {15, "%1, %2"},
    {16, "CNTService::FindInstances, Failed call to open SCM, Error:%1"},
    {17, "CNTService::SetServiceToStatus, Failed call to open SCM, Error:%1"},
    {18, "CNTService::SetServiceToStatus, Failed call to OpenService, Error:%1"},
    {19, "CNTService::SetServiceToStatus, Failed call to StartService, Error:%1"},
    {20, "CNTService::SetServiceToStatus, Failed call to continue the service, Error:%1"},
    {21, "CNTService::SetServiceToStatus, Failed call to pause the service, Error:%1"},
    {22, "CNTService::SetServiceToStatus, Failed call to stop the service, Error:%1"},
    {23, "CNTService::SetServiceToStatus, Failed call to WaitForState, Error:%1"},
    {24, "CNTService::SetServiceToStatus, Failed call to QueryServiceStatus, Error:%1"},
};
// LoadString's loop stops at this count, so the table needs no closing row, and a row added above
// is found without another edit in this table.
const size_t kStringsEnglishCount = sizeof(kStringsEnglish) / sizeof(kStringsEnglish[0]);
}  // namespace resources::detail
