/*
 * Wipes a string while size() still covers its characters, then empties it.
 */
#include "platform/wipe.h"

namespace platform {

void WipeString(std::string& text) {
    if (!text.empty()) WipeMemory(text.data(), text.size());
    text.clear();
    text.shrink_to_fit();
}

}  // namespace platform
