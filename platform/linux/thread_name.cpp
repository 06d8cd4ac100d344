/*
 * Names a still joinable thread through its pthread handle; Linux takes at most 15 bytes.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace platform {

void SetThreadName(std::thread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }

}  // namespace platform
