// A daemon has no desktop to show a window on: what it prints goes to
// whoever started it, a terminal, a pipe or the journal.
#include "platform/message_box.h"

namespace platform {

bool StandardOutputIsSeen() { return true; }

bool ShowMessageBox(const std::string&, const std::string&) { return false; }

}  // namespace platform
