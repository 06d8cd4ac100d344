// Event catalogue, English.
#include "resources/message_table_data.h"

namespace resources::detail {
// Holds the English event texts, which EventMessages returns for every language other than German.
// Identifiers ascend here too, and one missing from the German table is not looked up here, so a
// new message needs a row in both. RenderEvent fills the placeholders: 0xC000020E with the strings
// "4" and "5" ends in "Desired State: 4, Error: 5.", while with "4" alone the "%2" stays visible.
const MessageText kMessagesEnglish[] = {
    {0x40000200, "\"%1\" started successfully."},
    {0x40000201, "\"%1\" was successfully installed."},
    {0x40000202, "\"%1\" was successfully uninstalled."},
    {0x40000203, "\"%1\" stopped successfully."},
    {0x40000204, "\"%1\" paused successfully."},
    {0x40000205, "\"%1\" continued successfully."},
    {0x40000209, "\"%1\" was successfully shutdown."},
    {0x40000210, "%1."},
    {0x40000212, "Listening to TCP server port %1."},
    {0x40000213, "Found and opened Orvel HID interface."},
    {0x40000214, "A Human Interface Device (HID) was plugged in."},
    {0x40000215, "A Human Interface Device (HID) was removed."},
    {0x40000216, "Client connection established (%1)."},
    {0x40000217, "Client connection closed (%1)."},
    {0x40000218, "Orvel HID interface closed."},
    {0x40000219, "Closed TCP server port."},
    {0x4000021B, "Control of the receiver passed to client %1."},
    {0x8000021A, "Connection from %1 turned away: the most clients allowed are connected."},
    {0xC0000206, "Failed to connect to the Service Control Manager, ErrorCode:%1."},
    {0xC0000207, "Failed to open the service, ErrorCode:%1."},
    {0xC0000208, "Failed to delete the service, ErrorCode:%1."},
    {0xC000020A, "Failed to start the service, Error: %1."},
    {0xC000020B, "Failed to stop the service, Error: %1."},
    {0xC000020C, "Failed to continue the service, Error: %1."},
    {0xC000020D, "Failed to pause the service, Error: %1."},
    {0xC000020E, "Failed to wait for service to change to desired state, Desired State: %1, Error: %2."},
    {0xC000020F, "Failed to query the status of the service, Error: %1."},
    {0xC0000211, "Failed to open the TCP server port %1."},
};
// Dividing by the size of one row keeps the count in step when rows are added: with 16-byte rows,
// 448 / 16 gives 28.
const size_t kMessagesEnglishCount = sizeof(kMessagesEnglish) / sizeof(kMessagesEnglish[0]);
}  // namespace resources::detail
